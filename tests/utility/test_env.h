// SPDX-License-Identifier: MIT
// A private home for one test run: pictures folder, runtime folder (the instance socket),
// Windows folder with the stand-in driver, and a PATH with chosen programs.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "guard_objects.h"

namespace quillet::test {

class TestHome {
 public:
  TestHome() {
    QVERIFY2(dir_.isValid(), "temporary folder");
    Set("HOME", Path("home"));
    QDir().mkpath(Path("home/Pictures"));
    Set("XDG_CONFIG_HOME", Path("home/.config"));
    Set("XDG_RUNTIME_DIR", Path("run"));
    QFile::setPermissions(Path("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Set("TRX9_WINDIR", Path("windows"));
    Set("TRX9_REGISTRY", Path("registry.reg"));
    qputenv("TRX9_INSTANCE", QByteArray("-test-") + QByteArray::number(QCoreApplication::applicationPid()));
    Set("PATH", Path("bin"));
  }
  // The real driver's call guard lives in files named after TRX9_INSTANCE.
  ~TestHome() { trx9::test::RemoveGuardObjects(); }

  QString Path(const QString& relative) const { return dir_.filePath(relative); }
  QString SettingsFile() const { return Path("home/Pictures/PRST.ini"); }

  // Puts `library` where the utility loads the driver from.
  void InstallDriver(const QString& library) const {
    const QString folder = Path("windows/twain_32/Velmora/Tarnquill");
    QDir().mkpath(folder);
    QFile::remove(folder + "/Tarnquill.so");
    QVERIFY(QFile::link(library, folder + "/Tarnquill.so"));
  }

  // Executables of these names in the PATH folder (and no others).
  void SetPrograms(const QStringList& names) const {
    QDir bin(Path("bin"));
    bin.removeRecursively();
    QDir().mkpath(Path("bin"));
    for (const QString& name : names) {
      QFile f(bin.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("#!/bin/sh\n");
      f.close();
      f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
  }

  static QByteArray ReadAll(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void WriteAll(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

 private:
  void Set(const char* name, const QString& value) {
    QDir().mkpath(value.endsWith("registry.reg") ? dir_.path() : value);
    qputenv(name, value.toUtf8());
  }
  QTemporaryDir dir_;
};

}  // namespace quillet::test
