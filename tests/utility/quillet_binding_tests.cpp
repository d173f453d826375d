// SPDX-License-Identifier: MIT
// The driver binding against the stand-in driver library: every message word for word, the
// warm-up retries, unloading after failure, the capability record.
#include <QLabel>
#include <QLibrary>
#include <QtTest>

#include "app/strings.h"
#include "job/driver_binding.h"
#include "job/status_form.h"
#include "platform/clock.h"
#include "test_env.h"

using quillet::DriverBinding;
using quillet::test::TestHome;

namespace {

struct Script {
  QByteArray initDriver, initScanner, status, abilityEx;
};

void Apply(const Script& s) {
  qputenv("FAKE_TRX9_INIT_DRIVER", s.initDriver);
  qputenv("FAKE_TRX9_INIT_SCANNER", s.initScanner);
  qputenv("FAKE_TRX9_STATUS", s.status);
  qputenv("FAKE_TRX9_ABILITY_EX", s.abilityEx);
}

// The test's own handle keeps the stand-in loaded, so its counters outlive the binding's unload.
class FakeDriver {
 public:
  // The counters live in the library and not in this object, so construction zeroes them for
  // whoever shares the library. Build it before the binding makes its first call, or those calls
  // are wiped from the count.
  explicit FakeDriver(const char* path) : library_(QString::fromUtf8(path)) {
    library_.setLoadHints(QLibrary::PreventUnloadHint);
    QVERIFY(library_.load());
    count_ = reinterpret_cast<int (*)(const char*)>(library_.resolve("FakeCallCount"));
    reinterpret_cast<void (*)()>(library_.resolve("FakeReset"))();
  }
  int Calls(const char* name) const { return count_(name); }

 private:
  QLibrary library_;
  int (*count_)(const char*) = nullptr;
};

}  // namespace

// Lets a Script travel in a test data column through addColumn and QFETCH. It has to stand at
// global scope and ahead of the first such use.
Q_DECLARE_METATYPE(Script)

class BindingTest : public QObject {
  Q_OBJECT
 private slots:
  void initializationOutcomes_data();
  void initializationOutcomes();
  void libraryProblems_data();
  void libraryProblems();
  void dataSourceTextForUnlistedCodes();
  void shortCapabilityRecordIsConverted();
  void longCapabilityRecordIsCopied();
  void countdownShowsElapsedSeconds();
  void bindsTheDriverUnderTheWindowsFolder();
  void refusedCapabilityCall_data();
  void refusedCapabilityCall();
};

// The last two columns count calls to InitializeDriver and InitializeScanner. They tell a retry
// from an immediate refusal, which the message alone would not show. An empty message means that
// nothing may be reported.
void BindingTest::initializationOutcomes_data() {
  QTest::addColumn<Script>("script");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("message");
  QTest::addColumn<int>("driverCalls");
  QTest::addColumn<int>("scannerCalls");

  const QString warmFailed = "Error Code : Warn up failed!!";
  QTest::newRow("ready") << Script{"1", "1", "0", "0"} << 1 << QString() << 1 << 1;
  // Held by another program: tried again every 200 ms for 30 s (on the test's clock), then
  // reported as the driver's refusal.
  const int heldCalls = 1 + 30000 / 200;
  // The first call plus 30000 / 200 = 150 retries makes 151 calls. InitializeScanner is not
  // reached, since the driver stage never succeeds.
  QTest::newRow("driver refuses, 150: unspaced, after the wait")
      << Script{"0", "1", "150", "0"} << 0 << "Error Code150 : Driver busy" << heldCalls << 0;
  QTest::newRow("driver held by another program, then free")
      << Script{"0,0,1", "1", "150", "0"} << 1 << QString() << 3 << 1;
  // A refusal at the scanner stage puts a space between "Code" and the number; the driver stage
  // above has none. Both forms are compared literally. Status 152 is not retried, hence one call
  // each.
  QTest::newRow("scanner refuses, 152: spaced")
      << Script{"1", "0", "152", "0"} << 0 << "Error Code 152 : Allocate Memory Failed." << 1 << 1;
  // The same status 162 is handled differently by stage: here it is reported after a single call,
  // while in the next row the driver stage keeps trying for the full 30 seconds.
  QTest::newRow("scanner busy 162: the text alone")
      << Script{"1", "0", "162", "0"} << 0 << "Scanner Busy" << 1 << 1;
  QTest::newRow("driver refuses, 162")
      << Script{"0", "1", "162", "0"} << 0 << "Scanner Busy" << heldCalls << 0;
  // Entries 0 and 1 refuse and entry 2 accepts: the first call plus two retries, 3 in all.
  QTest::newRow("scanner warming, ready at the second retry")
      << Script{"1", "0,0,1", "164", "0"} << 1 << QString() << 1 << 3;
  QTest::newRow("driver warming, ready at the second retry")
      << Script{"0,0,1", "1", "164", "0"} << 1 << QString() << 3 << 1;
  // The five attempts are retries after the first refusal, so the count is 1 + 5 = 6.
  QTest::newRow("scanner still warm after five attempts")
      << Script{"1", "0", "164", "0"} << 0 << warmFailed << 1 << 6;
  QTest::newRow("driver still warm after five attempts")
      << Script{"0", "1", "164", "0"} << 0 << warmFailed << 6 << 0;
  // The first call and the first retry see 164, the second retry sees 150, and the retries end
  // there with 3 calls. The message stays the warm-up one; the text for 150 is not shown.
  QTest::newRow("warm-up ends in another status")
      << Script{"1", "0", "164,164,150", "0"} << 0 << warmFailed << 1 << 3;
  QTest::newRow("unlisted status, no data-source file")
      << Script{"0", "1", "199", "0"} << 0
      << "Error Code199 : The scanner reported a device error. Check the paper path and the cover, then "
         "switch "
         "the scanner off and on; the driver's log (DEBUGLEVEL in the registry) tells more."
      << 1 << 0;
}

void BindingTest::initializationOutcomes() {
  QFETCH(Script, script);
  QFETCH(int, result);
  QFETCH(QString, message);
  QFETCH(int, driverCalls);
  QFETCH(int, scannerCalls);
  TestHome home;
  Apply(script);
  FakeDriver fake(QUILLET_FAKE_DRIVER);
  // With the manual clock in place the 30-second rows finish without real waiting. It must be
  // installed before the library is loaded, as the waits happen inside that call.
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  QStringList messages;
  DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  binding.SetWarmUpWaitMs(0);

  QCOMPARE(binding.LoadDriverLibrary(QUILLET_FAKE_DRIVER), result);
  // Comparing the whole list also catches a message that is reported twice.
  QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
  QCOMPARE(fake.Calls("InitializeDriver"), driverCalls);
  QCOMPARE(fake.Calls("InitializeScanner"), scannerCalls);
  QCOMPARE(binding.IsBound(), result == 1);
  // A failed binding terminates the driver before unloading it; a good one leaves it running.
  QCOMPARE(fake.Calls("TerminateDriver"), result == 1 ? 0 : 1);
  // After a failure the function pointers must be null again, because the library they pointed
  // into has been let go.
  QCOMPARE(binding.Functions().InitializeDriver != nullptr, result == 1);
  QCOMPARE(quillet::TStatusForm::Current(), nullptr);
}

void BindingTest::libraryProblems_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("message");
  QTest::addColumn<int>("terminateCalls");
  QTest::newRow("no library there")
      << "/nonexistent/twain_32/Velmora/Tarnquill/Tarnquill.so"
      << "Scanner not ready or Scanner driver is not installed \nfine.Please check it out .\n1.)Power off\n"
         "2.)Cable failure\n3.)Select scanner source again."
      << 0;
  // The library loads but lacks one export. The binding gives up silently before InitializeDriver,
  // yet still calls TerminateDriver once.
  QTest::newRow("InitializeScanner missing: no message") << QUILLET_FAKE_DRIVER_NOINIT << QString() << 1;
}

void BindingTest::libraryProblems() {
  QFETCH(QString, path);
  QFETCH(QString, message);
  QFETCH(int, terminateCalls);
  TestHome home;
  Apply({"1", "1", "0", "0"});
  // Both rows count on this library. In the first row the path does not exist, so nothing touches
  // it and every count stays 0.
  FakeDriver fake(QUILLET_FAKE_DRIVER_NOINIT);
  QStringList messages;
  DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  QCOMPARE(binding.LoadDriverLibrary(path), 0);
  QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
  QVERIFY(!binding.IsBound());
  QCOMPARE(fake.Calls("InitializeDriver"), 0);
  QCOMPARE(fake.Calls("TerminateDriver"), terminateCalls);
}

// Status 199 has no built-in text: the registry's DSLOC names a file whose LANGUAGE section
// names the section holding "Err199".
void BindingTest::dataSourceTextForUnlistedCodes() {
  TestHome home;
  const QString ds = home.Path("ds.ini");
  // Err198 is a decoy beside the wanted key: a lookup that took the first entry of the section
  // would return "Wrong one".
  TestHome::WriteAll(
      ds, "[LANGUAGE]\r\nLANGUAGE=ENG\r\n[ENG]\r\nErr198=Wrong one\r\nErr199=Paper jam in the feeder\r\n");
  TestHome::WriteAll(home.Path("registry.reg"),
                     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"DSLOC\"=\"" +
                         ds.toUtf8() + "\"\r\n");
  Apply({"0", "1", "199", "0"});
  QStringList messages;
  DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  QCOMPARE(binding.LoadDriverLibrary(QUILLET_FAKE_DRIVER), 0);
  QCOMPARE(messages, QStringList{"Error Code199 : Paper jam in the feeder"});
  // The file above holds neither 174 nor 173, so these texts must come from elsewhere than the
  // data source.
  QCOMPARE(quillet::ErrorText(174), QString("Driver Initial Failed."));
  QCOMPARE(quillet::ErrorText(173), QString("Initialize scanner"));
}

// Byte i of the stand-in's short record is 0x40 + i (0x13 cleared).
void BindingTest::shortCapabilityRecordIsConverted() {
  TestHome home;
  Apply({"1", "1", "0", "0"});
  DriverBinding binding(nullptr, [](const QString&) {});
  QCOMPARE(binding.LoadDriverLibrary(QUILLET_FAKE_DRIVER), 1);
  const quillet::AbilityExRecord& ex = binding.Capabilities();
  // word reads two bytes of the converted record, low byte first. ab gives what the short record
  // holds at an offset: ab(0x16) is 0x56 | 0x57 << 8 = 0x5756.
  auto word = [&](int at) { return ex[at] | (ex[at + 1] << 8); };
  auto ab = [](int at) { return (0x40 + at) | ((0x41 + at) << 8); };
  // The letters are the fill pattern itself: "@" is 0x40, so this is short bytes 0 to 7, and
  // "HIJK" below is bytes 8 to 11.
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(&ex[0x0c]), 8), QByteArray("@ABCDEFG"));
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(&ex[0x20]), 4), QByteArray("HIJK"));
  // Pairs of target and source offset. Sources 0x0e and 0x10 each appear twice because one short
  // field fills two long ones.
  const int pairs[][2] = {{0x50, 0x16}, {0x52, 0x18}, {0x54, 0x1a}, {0x56, 0x1c}, {0x58, 0x0c},
                          {0x5a, 0x0e}, {0x5e, 0x0e}, {0x5c, 0x10}, {0x60, 0x10}};
  for (const auto& [to, from] : pairs) QCOMPARE(word(to), ab(from));
  // Single bytes widened to words: short byte 0x14 holds 0x54, and comparing the whole word also
  // proves the high byte is 0.
  QCOMPARE(word(0x62), 0x40 + 0x14);
  QCOMPARE(word(0x64), 0x40 + 0x15);
  QCOMPARE(int(ex[0x6a]), 0x40 + 0x1f);
  for (int at = 0x6b; at < 0x8e; ++at) QCOMPARE(int(ex[at]), 0);  // alignment bytes stay 0
}

void BindingTest::longCapabilityRecordIsCopied() {
  TestHome home;
  Apply({"1", "1", "0", "1"});
  FakeDriver fake(QUILLET_FAKE_DRIVER);
  DriverBinding binding(nullptr, [](const QString&) {});
  QCOMPARE(binding.LoadDriverLibrary(QUILLET_FAKE_DRIVER), 1);
  QCOMPARE(fake.Calls("GetScannerAbilityEx"), 1);
  // The long call fills its record with 0xA5, so any byte left over from the short conversion
  // would show here.
  for (uint8_t b : binding.Capabilities()) QCOMPARE(int(b), 0xA5);
}

// The wait runs on the platform clock; a manual one moves only when slept on.
void BindingTest::countdownShowsElapsedSeconds() {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  quillet::TStatusForm form;
  // The form is not handed to the wait, which has to find it by itself. The starting text differs
  // from the expected one, so an untouched label fails. 2500 ms shows as 2, whole seconds rounded
  // down.
  form.StatusText->setText("30");
  quillet::WaitWithCountdown(2500);
  QCOMPARE(form.StatusText->text(), QString("2"));
  QVERIFY(clock.TotalSlept() > std::chrono::milliseconds(2500));
  QVERIFY(clock.TotalSlept() <= std::chrono::milliseconds(2520));
}

void BindingTest::bindsTheDriverUnderTheWindowsFolder() {
  TestHome home;
  Apply({"1", "1", "0", "0"});
  QStringList messages;
  DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  // The same binding object is used for both attempts: a failed bind must leave it able to succeed
  // later, and the success must add no second message.
  QCOMPARE(binding.BindDriver(), 0);  // nothing installed yet
  QCOMPARE(messages.size(), 1);
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  QCOMPARE(DriverBinding::DriverPath(), home.Path("windows/twain_32/Velmora/Tarnquill/Tarnquill.so"));
  QCOMPARE(binding.BindDriver(), 1);
  QCOMPARE(messages.size(), 1);
}

void BindingTest::refusedCapabilityCall_data() {
  QTest::addColumn<QByteArray>("fails");
  QTest::addColumn<QByteArray>("status");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("message");
  // Three refusals, each followed by a 200 ms wait, give the 600 ms checked at the end of the
  // test.
  QTest::newRow("held for a while: waited for") << QByteArray("3") << QByteArray("150") << 1 << QString();
  QTest::newRow("held past the bound")
      << QByteArray("1000") << QByteArray("162") << 0
      << "Another program is using the scanner, and it did not finish within 30 seconds.\n"
         "Close that program or wait until it has finished, then scan again.";
  // Only one refusal is scripted, so a retry would succeed. The expected result 0 therefore proves
  // that status 155 is not retried.
  QTest::newRow("refused for another reason")
      << QByteArray("1") << QByteArray("155") << 0 << "Error Code 155 : Scanner Connect Failed!!";
}

// A capability record is used only when the driver filled it: a refusal while another program
// holds the driver is waited for (on the platform clock), any other refusal ends the binding.
void BindingTest::refusedCapabilityCall() {
  QFETCH(QByteArray, fails);
  QFETCH(QByteArray, status);
  QFETCH(int, result);
  QFETCH(QString, message);
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  qputenv("REFUSING_ABILITY_FAILS", fails);
  qputenv("REFUSING_ABILITY_STATUS", status);
  QStringList messages;
  DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  QCOMPARE(binding.LoadDriverLibrary(QUILLET_REFUSING_DRIVER), result);
  // Cleared before the comparisons below, since a failing QCOMPARE returns at once and would leave
  // the variables set for later tests.
  qunsetenv("REFUSING_ABILITY_FAILS");
  qunsetenv("REFUSING_ABILITY_STATUS");
  QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
  if (result == 1) {
    // Low byte first, and the shift binds tighter than the or: 0xF6 | 0x09 << 8 = 246 + 2304 =
    // 2550.
    QCOMPARE(int(binding.Capabilities()[0x50] | binding.Capabilities()[0x51] << 8), 2550);
    QCOMPARE(clock.TotalSlept(), std::chrono::nanoseconds(std::chrono::milliseconds(600)));
  }
}

// The moc include after this is needed because the Q_OBJECT class is declared in a source file and
// not in a header.
QTEST_MAIN(BindingTest)
#include "quillet_binding_tests.moc"
