// SPDX-License-Identifier: MIT
// The single-instance rule with real processes: this test listens as the first instance and
// starts real quillet programs as the second one; plus the identification of the event text.
#include <QLocalServer>
#include <QProcess>
#include <QtTest>

#include "app/event_id.h"
#include "app/instance_channel.h"
#include "test_env.h"

using quillet::ButtonEvent;
using quillet::InstanceMessage;
using quillet::test::TestHome;

// Qt Test stores table cells as QVariant, so the message type is registered here to serve as a
// data column and be read back with QFETCH.
Q_DECLARE_METATYPE(InstanceMessage)

namespace QTest {
// QCOMPARE calls this to print a mismatch, so kRun shows as 3046/0/2. Qt Test frees the text with
// delete[], which is why it has to come from qstrdup.
template <>
char* toString(const InstanceMessage& m) {
  return qstrdup(QByteArray::number(m.message) + "/" + QByteArray::number(m.wParam) + "/" +
                 QByteArray::number(m.lParam));
}
}  // namespace QTest

namespace {
const QString kItem0 = "{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}";
// Differs from kStop in a single digit (E575 against E576), so a comparison that stopped early
// would confuse an item with the stop event.
const QString kItem8 = "{9A41E575-2F6C-4B13-8D07-51B8E2C3A402}";
const QString kStop = "{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}";
constexpr InstanceMessage kRun{quillet::kRunMessage, 0, 2};
constexpr InstanceMessage kStopMsg{quillet::kStopMessage, 0, 3};
}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data fills a table. Tests that need a socket or settings file make their own TestHome first,
// because the socket path lies inside it.
class InstanceTest : public QObject {
  Q_OBJECT
 private slots:
  void identifiesTheEvent_data();
  void identifiesTheEvent();
  void secondInstancePassesItsEvent_data();
  void secondInstancePassesItsEvent();
  void withoutAFirstInstanceItStartsItself();
  void recordsOfTheWrongSizeAreIgnored();
  void staleSocketIsTakenOver();
};

// Together the rows fix the rule: the text from the last opening brace to the end must be a known
// id, in either case. So "{x}" before the id does no harm, but after it the id is lost. Item is -1
// for everything but an item event.
void InstanceTest::identifiesTheEvent_data() {
  QTest::addColumn<QString>("argument");
  QTest::addColumn<int>("kind");
  QTest::addColumn<int>("item");
  const int none = int(ButtonEvent::Kind::None), item = int(ButtonEvent::Kind::Item),
            stop = int(ButtonEvent::Kind::Stop);
  QTest::newRow("item 0") << kItem0 << item << 0;
  QTest::newRow("item 8 in lower case") << kItem8.toLower() << item << 8;
  QTest::newRow("after an option word") << "/StiEvent:" + kItem8 << item << 8;
  QTest::newRow("stop") << kStop << stop << -1;
  QTest::newRow("braced text first") << "{x}" + kStop << stop << -1;
  QTest::newRow("braced text after") << kStop + "{x}" << none << -1;
  QTest::newRow("closing brace doubled") << kItem0 + "}" << none << -1;
  QTest::newRow("no brace") << kItem0.mid(1) << none << -1;
  QTest::newRow("brace alone") << "{" << none << -1;
  QTest::newRow("empty") << "" << none << -1;
  // Puts a NUL in place of the sixth character, so the length stays that of a real id and only the
  // content can rule it out.
  QTest::newRow("NUL inside") << kItem0.left(5) + QChar(0) + kItem0.mid(6) << none << -1;
  // U+0395 is the Greek capital Epsilon, which looks like the Latin E.
  QTest::newRow("non-ASCII look-alike") << QString(kItem0).replace("E", "\u0395") << none << -1;
  QTest::newRow("overlong") << QString(1 << 20, u'A') + "{" + QString(1 << 20, u'B') << none << -1;
}

void InstanceTest::identifiesTheEvent() {
  QFETCH(QString, argument);
  QFETCH(int, kind);
  QFETCH(int, item);
  const ButtonEvent event = quillet::IdentifyEvent(quillet::ComparisonText(argument));
  QCOMPARE(int(event.kind), kind);
  QCOMPARE(event.item, item);
}

// An item event and no event at all both arrive as kRun, without the item number. Only a stop id
// in the second argument gives kStopMsg; as the first argument it counts as a plain start.
void InstanceTest::secondInstancePassesItsEvent_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<InstanceMessage>("expected");
  QTest::newRow("item event") << QStringList{"/StiDevice:0000", "/StiEvent:" + kItem8} << kRun;
  QTest::newRow("stop event") << QStringList{"/StiDevice:0000", kStop} << kStopMsg;
  QTest::newRow("stop event, lower case") << QStringList{"-e", kStop.toLower()} << kStopMsg;
  QTest::newRow("stop in the first argument only") << QStringList{kStop} << kRun;
  QTest::newRow("no arguments") << QStringList{} << kRun;
  // The long argument takes 100002 bytes in UTF-8, below Linux's limit of 128 KiB for one
  // argument, so the process can still be started.
  QTest::newRow("odd and overlong") << QStringList{"\x01\x7f", QString(100000, u'{') + "\u00e9"} << kRun;
}

void InstanceTest::secondInstancePassesItsEvent() {
  QFETCH(QStringList, arguments);
  QFETCH(InstanceMessage, expected);
  // Must come before Listen and the child's start: the child inherits this environment and so
  // looks for the socket in the same place.
  TestHome home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  quillet::InstanceServer first;
  QVERIFY(first.Listen());
  QList<InstanceMessage> received;
  connect(&first, &quillet::InstanceServer::MessageReceived, this,
          [&](InstanceMessage m) { received.append(m); });

  QProcess second;
  second.start(QUILLET_PROGRAM, arguments);
  QVERIFY(second.waitForStarted());
  // Keep serving the socket while the second instance runs.
  QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  // The record may still be unread when the process has ended, so this keeps running the event
  // loop until it arrives.
  QTRY_COMPARE(received.size(), 1);
  QCOMPARE(received[0], expected);
  // It never got as far as the start-up of a window: no settings file was written.
  QVERIFY(!QFile::exists(home.SettingsFile()));
}

// With nobody listening the program is the first instance: it binds the driver, writes the
// first-start settings, and the stop event on its command line ends it at once.
void InstanceTest::withoutAFirstInstanceItStartsItself() {
  TestHome home;
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QProcess first;
  first.start(QUILLET_PROGRAM, {"/StiDevice:0000", kStop});
  // A blocking wait will do here, as this test has no server whose events must be handled
  // meanwhile.
  QVERIFY(first.waitForFinished(20000));
  QCOMPARE(first.exitStatus(), QProcess::NormalExit);
  QCOMPARE(first.exitCode(), 0);
  QVERIFY(TestHome::ReadAll(home.SettingsFile()).startsWith("[Settings]\r\nVELMORA=0\r\n[0]\r\n"));
}

// A record is exactly 12 bytes: three little-endian 32-bit fields, so e60b0000 is 0x0BE6, or 3046.
// One byte less or more must be refused.
void InstanceTest::recordsOfTheWrongSizeAreIgnored() {
  QCOMPARE(quillet::DecodeMessage(quillet::EncodeMessage(kStopMsg)),
           std::optional<InstanceMessage>(kStopMsg));
  QCOMPARE(quillet::EncodeMessage(kRun), QByteArray::fromHex("e60b0000"
                                                             "00000000"
                                                             "02000000"));
  QVERIFY(!quillet::DecodeMessage(QByteArray(11, '\0')));
  QVERIFY(!quillet::DecodeMessage(QByteArray(13, '\0')));
}

// An instance that was killed leaves its socket file behind; the next first instance serves.
void InstanceTest::staleSocketIsTakenOver() {
  TestHome home;
  const QString path = quillet::InstanceSocketPath();
  // Checked before the write below, which would otherwise overwrite a path outside the test's
  // home.
  QVERIFY(path.startsWith(home.Path("run")));
  TestHome::WriteAll(path, "stale");
  quillet::InstanceServer first;
  QVERIFY(first.Listen());
  QList<InstanceMessage> received;
  connect(&first, &quillet::InstanceServer::MessageReceived, this,
          [&](InstanceMessage m) { received.append(m); });
  QVERIFY(quillet::SendToRunningInstance(kStopMsg));
  QTRY_COMPARE(received.size(), 1);
  // A second server must not take over a live one.
  quillet::InstanceServer intruder;
  // The first server is still in scope and listening, unlike the dead file it replaced, so this
  // Listen has to fail.
  QVERIFY(!intruder.Listen());
}

QTEST_MAIN(InstanceTest)
#include "quillet_instance_tests.moc"
