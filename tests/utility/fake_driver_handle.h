// SPDX-License-Identifier: MIT
// The test's own handle on the stand-in driver (the same library the utility binds, so the
// same state): counters, the call log, the last ScanParameter, paper, a hook in ReadScan.
#pragma once

#include <QLibrary>
#include <QStringList>
#include <QtTest>
#include <functional>

#include "trx9driver.h"

namespace quillet::test {

// Every FAKE_TRX9_ variable back to its default, then the given ones.
inline void FakeEnvironment(std::initializer_list<std::pair<const char*, QByteArray>> values) {
  for (const char* name :
       {"FAKE_TRX9_INIT_DRIVER", "FAKE_TRX9_INIT_SCANNER", "FAKE_TRX9_STATUS", "FAKE_TRX9_ABILITY_EX",
        "FAKE_TRX9_MAX_AREA", "FAKE_TRX9_BOUNDS", "FAKE_TRX9_PAPER", "FAKE_TRX9_FAIL", "FAKE_TRX9_LOG"})
    qunsetenv(name);
  for (const auto& [name, value] : values) qputenv(name, value);
}

class FakeDriver {
 public:
  explicit FakeDriver(const char* path) : library_(QString::fromUtf8(path)) {
    library_.setLoadHints(QLibrary::PreventUnloadHint);
    QVERIFY(library_.load());
    count_ = reinterpret_cast<int (*)(const char*)>(library_.resolve("FakeCallCount"));
    log_ = reinterpret_cast<const char* (*)()>(library_.resolve("FakeCallLog"));
    last_ = reinterpret_cast<void (*)(ScanParameter*)>(library_.resolve("FakeLastParameter"));
    gamma_ = reinterpret_cast<void (*)(int, BYTE*)>(library_.resolve("FakeGammaTable"));
    paper_ = reinterpret_cast<void (*)(int)>(library_.resolve("FakeLoadPaper"));
    hook_ = reinterpret_cast<void (*)(void (*)(int, void*), void*)>(library_.resolve("FakeSetReadHook"));
    reinterpret_cast<void (*)()>(library_.resolve("FakeReset"))();
  }
  ~FakeDriver() {
    if (hook_) hook_(nullptr, nullptr);
  }

  int Calls(const char* name) const { return count_(name); }
  QStringList Log() const { return QString::fromUtf8(log_()).split('\n', Qt::SkipEmptyParts); }
  ScanParameter LastParameter() const {
    ScanParameter p{};
    last_(&p);
    return p;
  }
  QByteArray Gamma(int channel) const {
    QByteArray t(256, 0);
    gamma_(channel, reinterpret_cast<BYTE*>(t.data()));
    return t;
  }
  void LoadPaper(int sheets) { paper_(sheets); }
  // Runs `hook` after the n-th ReadScan (1-based) has filled its buffer.
  void OnRead(std::function<void(int call)> hook) {
    onRead_ = std::move(hook);
    hook_(onRead_ ? &Trampoline : nullptr, this);
  }

 private:
  static void Trampoline(int call, void* self) { static_cast<FakeDriver*>(self)->onRead_(call); }
  QLibrary library_;
  int (*count_)(const char*) = nullptr;
  const char* (*log_)() = nullptr;
  void (*last_)(ScanParameter*) = nullptr;
  void (*gamma_)(int, BYTE*) = nullptr;
  void (*paper_)(int) = nullptr;
  void (*hook_)(void (*)(int, void*), void*) = nullptr;
  std::function<void(int)> onRead_;
};

}  // namespace quillet::test
