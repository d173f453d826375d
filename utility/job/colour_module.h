// SPDX-License-Identifier: MIT
// The optional colour-management module (tintex.so), loaded once at start-up from the
// program's folder or the installed library folder. Colour pages pass through it in place,
// block by block; without it (or without one of its functions) the calls are skipped.
// Thread-bound (GUI thread).
#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>

#include "tintex/tintex.h"

class QLibrary;

namespace quillet {

class ColourModule {
 public:
  ColourModule();
  ~ColourModule();  // the module stays loaded until the program ends

  // tintex.so beside the program (a build tree), then in trx9/ of the library folder of the
  // prefix the program is installed under.
  static QStringList DefaultCandidates();
  // Loads the first candidate that loads and resolves the three names. False when none loads.
  bool Load(const QStringList& candidates);
  bool IsLoaded() const { return library_ != nullptr; }
  QString FileName() const;

  void Initial(uint32_t pixels, uint32_t bitsPerChannel);
  void Convert(uint8_t* block, uint32_t pixels);

 private:
  std::unique_ptr<QLibrary> library_;
  VL_Icc_SetProfile_Fn setProfile_ = nullptr;  // resolved, never called
  VL_Icc_Initial_Fn initial_ = nullptr;
  VL_Icc_Convert2_Fn convert_ = nullptr;
};

}  // namespace quillet
