// The real service against peers that try to exhaust it: a small request with
// a huge reply, clients that never read, a flood of connections beyond its
// file descriptors, and a log file that would block or fill up. Each closes at
// most the offending connection; the service and its other clients go on.
#include "processmemory.h"
#include "rawwsclient.h"
#include "servicefixture.h"
#include "testfiles.h"
#include "wsclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kClose = QStringLiteral(R"({"cmd":"close_device"})");

bool answersClose(WsClient &client, int timeout = 10000)
{
    return client.request(kClose, timeout).contains(QLatin1String("\"statuCode\": 0"));
}

// CPU seconds (user and system) the process has used, from /proc.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces; utime and stime
    // are fields 14 and 15 of the line.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so
// peak memory says little in that build.
// Its allocator also maps fresh pages for every large buffer, so a flood of
// megabyte messages costs that build (the test's sockets and the service
// alike) many times what it costs a release build: a timing there says
// little beyond "answered". Under an emulator, where the test's own
// sockets mask every megabyte in emulated code too, it says nothing: there
// the request's own deadline is the only bound.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 kPeakSlackKiB = 512 * 1024;
#else
constexpr qint64 kPeakSlackKiB = 0;
#endif
#if defined(KRV_EMULATED_RUN)
constexpr qint64 kLatencySlackMs = 10000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLatencySlackMs = 4000;
#else
constexpr qint64 kLatencySlackMs = 0;
#endif

int logLinesWith(const ServiceFixture &service, const QByteArray &text)
{
    return service.log().count(text);
}

} // namespace

class HostileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(!ServiceFixture::portAccepts(), "port 35561 is taken"); }

    void hugeReplyClosesOnlyItsConnection_data();
    void hugeReplyClosesOnlyItsConnection();
    void clientsThatNeverReadAreClosed_data();
    void clientsThatNeverReadAreClosed();
    void crowdsStayWithinTheMemoryBudget_data();
    void crowdsStayWithinTheMemoryBudget();
    void descriptorFloodPausesAccepting();
    void theDeskIsServedInACrowd_data();
    void theDeskIsServedInACrowd();
    void theDeskReadsBesideABusyPage_data();
    void theDeskReadsBesideABusyPage();
    void logFileNeverBlocksOrTears_data();
    void logFileNeverBlocksOrTears();
};

void HostileTest::hugeReplyClosesOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("head"); // the request up to its nested member
    // Each element of an array 1020 levels deep takes 4 × 1020 spaces of indent.
    QTest::newRow("echoed, no cmd") << QByteArray(R"({"x":)");
    QTest::newRow("command reply") << QByteArray(R"({"cmd":"close_device","x":)");
}

void HostileTest::hugeReplyClosesOnlyItsConnection()
{
    QFETCH(QByteArray, head);
    ServiceFixture::Options options;
    options.log = true;
    ServiceFixture service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));

    WsClient bystander;
    QVERIFY(bystander.open());
    QByteArray elements;
    for (int i = 0; i < 140000; ++i)
        elements += "1,";
    elements.chop(1);
    const QByteArray request =
        head + QByteArray(1020, '[') + elements + QByteArray(1020, ']') + '}';
    QVERIFY(request.size() < 1024 * 1024);

    WsClient attacker;
    QVERIFY(attacker.open());
    attacker.send(QString::fromUtf8(request));
    QVERIFY(attacker.waitForDisconnect(30000));
    QCOMPARE(int(attacker.socket.closeCode()), 1009);
    QVERIFY(attacker.replies.isEmpty());

    QVERIFY(answersClose(bystander));
    QCOMPARE(logLinesWith(service, "1009"), 1);
    const qint64 peak = peakResidentKiB(service.pid());
    QVERIFY2(peak > 0 && peak < 512 * 1024 + kPeakSlackKiB, qPrintable(QString::number(peak)));
}

void HostileTest::clientsThatNeverReadAreClosed_data()
{
    QTest::addColumn<int>("opcode");
    QTest::addColumn<QByteArray>("request");
    // Sent by each of the four clients: tens of MB of replies or pongs, far
    // beyond the 8 MiB bound plus what the system's socket buffers take in.
    QTest::addColumn<int>("count");

    QTest::newRow("card reads") << 0x1 << QByteArray(R"({"cmd":"read_card_info"})") << 6000;
    QTest::newRow("64 KB echoes") << 0x1
                                  << QByteArray(R"({"pad":")" + QByteArray(65536, 'p') + "\"}")
                                  << 1200;
    // Qt answers each with a pong of the same 125 bytes.
    QTest::newRow("pings") << 0x9 << QByteArray(125, 'p') << 600000;
}

void HostileTest::clientsThatNeverReadAreClosed()
{
    QFETCH(int, opcode);
    QFETCH(QByteArray, request);
    QFETCH(int, count);
    ServiceFixture::Options options;
    options.card = QStringLiteral("A");
    options.log = true;
    ServiceFixture service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));

    WsClient reader;
    QVERIFY(reader.open());
    QVERIFY(
        reader.request(QStringLiteral(R"({"cmd":"open_device"})")).contains("\"statuCode\": 0"));

    constexpr int clients = 4;
    std::vector<std::unique_ptr<RawWsClient>> silent;
    const QByteArray frame = RawWsClient::frame(opcode, request);
    for (int i = 0; i < clients; ++i) {
        silent.push_back(std::make_unique<RawWsClient>());
        QVERIFY(silent.back()->open(QStringLiteral("127.0.0.1"), ServiceFixture::port));
        // Reads nothing more: this side of the connection stops taking bytes in.
        silent.back()->socket.setReadBufferSize(1);
        for (int n = 0; n < count; ++n)
            silent.back()->write(frame);
    }
    // Keep sending until each is closed for not reading.
    QDeadlineTimer deadline(120000);
    while (logLinesWith(service, "1008") < clients && !deadline.hasExpired()) {
        for (auto &client : silent)
            client->socket.flush();
        QTest::qWait(20);
        QCOMPARE(reader.request(QStringLiteral(R"({"id":1})")),
                 QStringLiteral("{\n    \"id\": 1\n}\n"));
    }
    QCOMPARE(logLinesWith(service, "1008"), clients);

    // The connections end. Requests they sent after the close are never read,
    // so the system may end a connection with a reset, which drops the close
    // frame: where the frame arrives, it says 1008.
    for (auto &client : silent) {
        client->socket.setReadBufferSize(0);
        RawWsClient::Frame frame;
        do
            frame = client->readFrame(10000);
        while (frame.opcode == 0x1 || frame.opcode == 0xA);
        if (frame.opcode == 0x8)
            QCOMPARE(frame.closeCode(), 1008);
        QVERIFY(client->waitForDisconnected(40000));
    }
    QVERIFY(reader.request(QStringLiteral(R"({"cmd":"read_card_info"})")).contains("\"idNum\""));
    const qint64 peak = peakResidentKiB(service.pid());
    QVERIFY2(peak > 0 && peak < 256 * 1024 + kPeakSlackKiB, qPrintable(QString::number(peak)));
}

void HostileTest::crowdsStayWithinTheMemoryBudget_data()
{
    // Peers that each stay within their own bounds: two requests of 40 KB
    // whose 8 MB replies they never read, or a first frame of a text message
    // kept open by an empty continuation frame every 2 s.
    QTest::addColumn<int>("replyPeers");
    QTest::addColumn<int>("messagePeers");
    QTest::addColumn<int>("firstFrameBytes");

    QTest::newRow("peers holding replies") << 60 << 0 << 0;
    QTest::newRow("peers holding unfinished messages") << 0 << 400 << 1024 * 1024 - 64;
    QTest::newRow("both") << 40 << 200 << 1024 * 1024 - 64;
    QTest::newRow("empty continuation frames") << 0 << 5 << 1;
}

void HostileTest::crowdsStayWithinTheMemoryBudget()
{
    QFETCH(int, replyPeers);
    QFETCH(int, messagePeers);
    QFETCH(int, firstFrameBytes);
    ServiceFixture::Options options;
    options.log = true;
    ServiceFixture service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));
    WsClient bystander;
    QVERIFY(bystander.open());

    QByteArray nested = "1,";
    nested = R"({"pad":)" + QByteArray(100, '[') + nested.repeated(20000).chopped(1) +
             QByteArray(100, ']') + '}';
    const QByteArray replyRequests = RawWsClient::frame(0x1, nested).repeated(2);
    const QByteArray firstFrame = RawWsClient::frame(0x1, QByteArray(firstFrameBytes, ' '), false);
    std::vector<std::unique_ptr<RawWsClient>> peers;
    for (int i = 0; i < replyPeers + messagePeers; ++i) {
        peers.push_back(std::make_unique<RawWsClient>());
        RawWsClient &peer = *peers.back();
        QVERIFY(peer.open(QStringLiteral("127.0.0.1"), ServiceFixture::port));
        if (i < replyPeers) {
            // Takes in nothing more, and the system little on its behalf.
            peer.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            peer.socket.setReadBufferSize(1);
            peer.write(replyRequests);
        } else {
            peer.write(firstFrame);
        }
    }
    // Each message peer sends an empty continuation frame every second, also
    // while the bystander waits for a reply (well within Qt's own 5 s wait).
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (int i = replyPeers; i < int(peers.size()); ++i)
            peers.at(i)->write(RawWsClient::frame(0x0, QByteArray(), false));
    });
    trickle.start(1000);
    // The bystander is answered all along, while every peer is closed.
    QElapsedTimer clock;
    clock.start();
    while (logLinesWith(service, "with 1008") < int(peers.size()) && clock.elapsed() < 60000) {
        for (auto &peer : peers)
            peer->socket.flush();
        QVERIFY(answersClose(bystander));
        QTest::qWait(200);
    }
    trickle.stop();
    const qint64 peak = peakResidentKiB(service.pid());
    // Three times the budget leaves room for Qt's copies of messages and
    // replies and the allocator's slack (under arm64 emulation too).
    QVERIFY2(peak > 0 && peak < 768 * 1024 + kPeakSlackKiB, qPrintable(QString::number(peak)));
    QCOMPARE(logLinesWith(service, "with 1008"), replyPeers + messagePeers);
    for (int i = replyPeers; i < int(peers.size()); ++i)
        QCOMPARE(peers.at(i)->readFrame(5000).closeCode(), 1008);

    // Once they leave, so does the memory they made the service take.
    peers.clear();
    QTRY_VERIFY_WITH_TIMEOUT(residentKiB(service.pid()) < 100 * 1024 + kPeakSlackKiB, 10000);
    QVERIFY(answersClose(bystander));
}

void HostileTest::descriptorFloodPausesAccepting()
{
    ServiceFixture::Options options;
    options.log = true;
    ServiceFixture service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));
    // The desktop's usual limits, but lower, so that a flood reaches them quickly.
    QVERIFY(service.pid() > 0);
    const rlimit limit{96, 96};
    QCOMPARE(::prlimit(pid_t(service.pid()), RLIMIT_NOFILE, &limit, nullptr), 0);

    WsClient early;
    QVERIFY(early.open());
    // The desk's page is in use before the flood. (A sanitizer build checks
    // an object's type through a pipe the first time a call meets it: out of
    // descriptors, it would take a sound object for a broken one.)
    QVERIFY(answersClose(early));
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QStringLiteral("127.0.0.1"), ServiceFixture::port);
        flood.back()->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n");
    }
    QTest::qWait(1000);

    // Out of descriptors, the service waits instead of retrying at full speed.
    const double before = cpuSeconds(service.pid());
    QTest::qWait(2000);
    const double used = cpuSeconds(service.pid()) - before;
    QVERIFY2(used < 0.5, qPrintable(QStringLiteral("%1 s of CPU in 2 s").arg(used)));
    QVERIFY2(answersClose(early), service.report().constData());

    flood.clear();
    WsClient late;
    QVERIFY(late.open(WsClient::url(), 20000));
    QVERIFY(answersClose(late));
}

void HostileTest::theDeskIsServedInACrowd_data()
{
    QTest::addColumn<QString>("crowd");
    QTest::addColumn<int>("peers");
    QTest::addColumn<bool>("newPage"); // the desk opens a new connection for each request
    // The log line of each peer closed; none looked for (and nothing logged,
    // a line for each of the crowd's requests) when empty.
    QTest::addColumn<QByteArray>("closedWith");
    QTest::newRow("pings as fast as the pongs are read")
        << QStringLiteral("pings") << 200 << false << QByteArray("pings more than");
    QTest::newRow("reads pipelined, replies never read")
        << QStringLiteral("reads") << 100 << false << QByteArray();
    QTest::newRow("half-sent request heads")
        << QStringLiteral("heads") << 400 << true << QByteArray();
    // As many as the service takes: each of the desk's new pages is let in,
    // the quietest of the crowd giving way.
    QTest::newRow("programs filling the server, idle")
        << QStringLiteral("idle") << 2000 << true << QByteArray();
}

void HostileTest::theDeskIsServedInACrowd()
{
    QFETCH(QString, crowd);
    QFETCH(int, peers);
    QFETCH(bool, newPage);
    QFETCH(QByteArray, closedWith);
    ServiceFixture::Options options;
    options.card = QStringLiteral("A");
    options.log = !closedWith.isEmpty();
    ServiceFixture service(options);
    QVERIFY2(service.start(), qPrintable(service.error()));
    rlimit descriptors;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    descriptors.rlim_cur = descriptors.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);

    const QByteArray ping = RawWsClient::frame(0x9, "p");
    const QByteArray reads = RawWsClient::frame(0x1, R"({"cmd":"read_card_info"})").repeated(800);
    std::vector<std::unique_ptr<RawWsClient>> crowdPeers;
    for (int i = 0; i < peers; ++i) {
        crowdPeers.push_back(std::make_unique<RawWsClient>());
        RawWsClient *peer = crowdPeers.back().get();
        if (crowd == QLatin1String("heads")) {
            peer->socket.connectToHost(QStringLiteral("127.0.0.1"), ServiceFixture::port);
            peer->socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            continue;
        }
        QVERIFY(peer->open(QStringLiteral("127.0.0.1"), ServiceFixture::port));
        if (crowd == QLatin1String("idle"))
            continue;
        if (crowd == QLatin1String("pings")) {
            QObject::connect(&peer->socket, &QIODevice::readyRead, [peer, &ping] {
                peer->socket.readAll();
                peer->socket.write(ping);
            });
            peer->write(ping);
        } else {
            // Takes in nothing more, and the system little on its behalf.
            peer->socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            peer->socket.setReadBufferSize(1);
            peer->write(reads);
        }
    }

    // The desk's page asks every 200 ms for 6 s: none of its requests is lost.
    const QString deskOrigin = QStringLiteral("http://127.0.0.1:8080");
    WsClient desk(deskOrigin);
    QVERIFY(desk.open());
    qint64 slowest = 0;
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; clock.elapsed() < 6000; ++n) {
        std::unique_ptr<WsClient> fresh;
        WsClient *page = &desk;
        QElapsedTimer took;
        took.start();
        if (newPage) {
            fresh = std::make_unique<WsClient>(deskOrigin);
            page = fresh.get();
            QVERIFY2(page->open(), qPrintable(QStringLiteral("new page %1").arg(n)));
        }
        QVERIFY2(answersClose(*page), qPrintable(QStringLiteral("request %1").arg(n)));
        slowest = qMax(slowest, took.elapsed());
        QTest::qWait(200);
    }
    qInfo("The desk's slowest answer in the crowd: %lld ms", slowest);
    if (!closedWith.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(logLinesWith(service, closedWith), peers, 20000);
}

void HostileTest::theDeskReadsBesideABusyPage_data()
{
    QTest::addColumn<int>("sockets");  // of the busy page
    QTest::addColumn<int>("paceMs");   // a read at the reader
    QTest::addColumn<bool>("flood");   // 1 MiB messages of control characters, the log on
    QTest::addColumn<int>("withinMs"); // each of the desk's requests answered within
    QTest::newRow("one socket reading all it may, a second a read") << 1 << 1000 << false << 2500;
    QTest::newRow("16 sockets reading all they may, a second a read")
        << 16 << 1000 << false << 2500;
    QTest::newRow("16 sockets flooding the log") << 16 << 0 << true << 1000;
}

void HostileTest::theDeskReadsBesideABusyPage()
{
    QFETCH(int, sockets);
    QFETCH(int, paceMs);
    QFETCH(bool, flood);
    QFETCH(int, withinMs);
    ServiceFixture::Options options;
    options.card = QStringLiteral("A");
    options.log = flood;
    ServiceFixture service(options);
    service.setEnv(QStringLiteral("KRSIM_READ_DELAY_MS"), QString::number(paceMs));
    QVERIFY2(service.start(), qPrintable(service.error()));

    // The busy page's sockets: reads at just under the page's rate, all its
    // sockets together, or messages of a megabyte; it reconnects after every
    // close, as a page's script would. Nothing here waits, so the desk's
    // replies are taken as they come.
    QNetworkRequest busy(WsClient::url());
    busy.setRawHeader("Origin", "http://busy.example");
    const QString megabyte(1024 * 1024 - 64, QChar(1));
    std::vector<std::unique_ptr<QWebSocket>> page(static_cast<size_t>(sockets));
    qint64 sent = 0;
    qint64 answered = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer busyTimer;
    QObject::connect(&busyTimer, &QTimer::timeout, [&] {
        for (auto &peer : page) {
            if (!peer || peer->state() == QAbstractSocket::UnconnectedState) {
                peer = std::make_unique<QWebSocket>();
                QObject::connect(peer.get(), &QWebSocket::textMessageReceived,
                                 [&answered](const QString &reply) {
                                     answered += reply.contains(QLatin1String("read_result"));
                                 });
                QObject::connect(
                    peer.get(), &QWebSocket::connected, peer.get(), [socket = peer.get()] {
                        socket->sendTextMessage(QStringLiteral(R"({"cmd":"open_device"})"));
                    });
                peer->open(busy);
            }
            if (flood && peer->state() == QAbstractSocket::ConnectedState &&
                peer->bytesToWrite() < megabyte.size())
                peer->sendTextMessage(megabyte);
        }
        // Reads go round the sockets.
        for (; !flood && sent * 1000 < 45 * clock.elapsed(); ++sent) {
            QWebSocket *peer = page[size_t(sent % sockets)].get();
            if (peer && peer->state() == QAbstractSocket::ConnectedState)
                peer->sendTextMessage(QStringLiteral(R"({"cmd":"read_card_info"})"));
        }
    });
    busyTimer.start(5);

    // The desk's page, of another origin, reads (or, with the log flooded,
    // asks) while the busy page is there, and once it has left.
    const QString request = flood ? QString(kClose) : QStringLiteral(R"({"cmd":"read_card_info"})");
    const QString expected =
        flood ? QStringLiteral("\"statuCode\": 0") : QStringLiteral("\"read_result\"");
    WsClient desk(QStringLiteral("http://desk.example"));
    QVERIFY(desk.open());
    QVERIFY(desk.request(QStringLiteral(R"({"cmd":"open_device"})"), 10000)
                .contains(QLatin1String("\"statuCode\": 0")));
    QTest::qWait(1000);
    const int rounds = flood ? 40 : 3;
    for (int n = 0; n <= rounds; ++n) {
        if (n == rounds) { // the busy page leaves
            busyTimer.stop();
            QVERIFY2(flood || answered > 0, "the busy page never read");
            page.clear();
        }
        QElapsedTimer took;
        took.start();
        QVERIFY2(desk.request(request, 10000).contains(expected),
                 qPrintable(QStringLiteral("request %1").arg(n)));
        QVERIFY2(took.elapsed() <= withinMs + kLatencySlackMs,
                 qPrintable(QStringLiteral("request %1 took %2 ms").arg(n).arg(took.elapsed())));
        QTest::qWait(flood ? 300 : 200);
    }
    if (flood) {
        const qint64 logged = QFileInfo(service.path(QStringLiteral("krlog.txt"))).size() +
                              QFileInfo(service.path(QStringLiteral("krlog.txt.1"))).size();
        QVERIFY2(logged < 100 * 1024 * 1024, qPrintable(QString::number(logged)));
        QVERIFY(service.log().contains("more bytes left out]"));
    }
}

void HostileTest::logFileNeverBlocksOrTears_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO at start") << QStringLiteral("fifo-at-start");
    QTest::newRow("FIFO while running") << QStringLiteral("fifo-later");
    QTest::newRow("full filesystem") << QStringLiteral("full");
}

void HostileTest::logFileNeverBlocksOrTears()
{
    QFETCH(QString, kind);
    ServiceFixture service;
    const QByteArray log = QFile::encodeName(service.path(QStringLiteral("krlog.txt")));
    QTemporaryDir small;
    QString full;
    if (kind == QLatin1String("full")) {
        if (geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        QVERIFY(::mount("tmpfs", QFile::encodeName(small.path()).constData(), "tmpfs", 0,
                        "size=8k") == 0);
        full = small.filePath(QStringLiteral("krlog.txt"));
        QVERIFY(writeFile(full, QByteArray()));
        QVERIFY(::symlink(QFile::encodeName(full).constData(), log.constData()) == 0);
    }
    if (kind == QLatin1String("fifo-at-start"))
        QCOMPARE(::mkfifo(log.constData(), 0600), 0);
    QVERIFY2(service.start(), qPrintable(service.error()));
    if (kind == QLatin1String("fifo-later"))
        QCOMPARE(::mkfifo(log.constData(), 0600), 0);

    WsClient client;
    QVERIFY(client.open());
    for (int i = 0; i < 200; ++i) {
        const QString reply =
            client.request(QStringLiteral(R"({"cmd":"close_device","n":%1})").arg(i), 5000);
        QVERIFY2(reply.contains(QStringLiteral("\"n\": %1").arg(i)), qPrintable(reply));
    }

    if (!full.isEmpty()) {
        QFile file(full);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        file.close();
        QVERIFY(::umount2(QFile::encodeName(small.path()).constData(), MNT_DETACH) == 0);
        QVERIFY(text.size() > 4096); // it did fill up
        QVERIFY(text.endsWith("\r\n"));
        const QList<QByteArray> lines = text.split('\n');
        for (int i = 0; i + 1 < lines.size(); ++i)
            QVERIFY2(lines.at(i).startsWith("[ 20") && lines.at(i).endsWith('\r'),
                     lines.at(i).constData());
    }
}

QTEST_GUILESS_MAIN(HostileTest)
#include "tst_hostile.moc"
