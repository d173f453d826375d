// SPDX-License-Identifier: MIT
#include "job/colour_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include "platform/folders.h"

namespace quillet {

ColourModule::ColourModule() = default;
ColourModule::~ColourModule() = default;

QStringList ColourModule::DefaultCandidates() {
  // The library folder follows the program: a copy installed under another prefix loads its own.
  const QString installed =
      QString::fromStdString(platform::folders::Join(platform::folders::LibraryDir(), "trx9"));
  return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tintex.so")),
          QDir(installed).filePath(QStringLiteral("tintex.so"))};
}

bool ColourModule::Load(const QStringList& candidates) {
  for (const QString& file : candidates) {
    // A plain file name would send the loader along the library search path.
    if (!QDir::isAbsolutePath(file)) continue;
    auto library = std::make_unique<QLibrary>(file);
    library->setLoadHints(QLibrary::PreventUnloadHint);
    if (!library->load()) continue;
    setProfile_ = reinterpret_cast<VL_Icc_SetProfile_Fn>(library->resolve("VL_Icc_SetProfile"));
    initial_ = reinterpret_cast<VL_Icc_Initial_Fn>(library->resolve("VL_Icc_Initial"));
    convert_ = reinterpret_cast<VL_Icc_Convert2_Fn>(library->resolve("VL_Icc_Convert2"));
    library_ = std::move(library);
    return true;
  }
  return false;
}

QString ColourModule::FileName() const {
  return library_ ? library_->fileName() : QString();
}

void ColourModule::Initial(uint32_t pixels, uint32_t bitsPerChannel) {
  if (initial_) initial_(pixels, bitsPerChannel);
}

void ColourModule::Convert(uint8_t* block, uint32_t pixels) {
  if (convert_) convert_(block, block, pixels);
}

}  // namespace quillet
