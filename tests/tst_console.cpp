/*
 * Checks the console program from outside by starting it as a child process and looking only at
 * its exit status, standard output, standard error, network answers and the files it leaves in its
 * data directory. Short runs go through run(), which returns an Outcome. Runs that keep going go
 * through startService(), which waits for the one listening line and reads the port from it. A
 * curl process stands in for the phone over HTTP, and UploadStream keeps several raw uploads going
 * on the test's own event loop. environment() points the per-user locations of every run into one
 * temporary root, and initTestCase() must run first because it writes the token files and the
 * named pipe that later rows refer to.
 */
#include "fixtures.h"
#include "httpclient.h"
#include "ownership.h"
#include "packagebuilder.h"
#include "pairing.h"
#include "pipeswap.h"
#include "qrdecode.h"
#include "store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/stat.h>
#endif

namespace {

// Path of the program under test, fixed at build time by a macro; initTestCase checks that it is
// executable before any run.
const QString program = QStringLiteral(TAVOLIN_CONSOLE_PATH);
// A 28-character code of letters, digits and dashes, inside the 16–128 length the program's own
// message names; tokenPath holds it, and the health checks compare the program's answers against
// it.
const QString code = QStringLiteral("console-test-code-0123456789");

using Service = fixtures::RunningProcess;

// The result of one short run; `out` and `err` stay empty when the run did not finish in time.
struct Outcome
{
    // -1 when the run timed out, -2 when it crashed, and otherwise the exit code, so one
    // comparison covers all three outcomes.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The exact line the program prints on standard output once it listens, used for byte-for-byte
// comparison: port 8765 gives {"event":"listening","port":8765,"protocol":1} followed by a
// newline.
QByteArray listeningLine(quint16 port)
{
    return "{\"event\":\"listening\",\"port\":" + QByteArray::number(port) + ",\"protocol\":1}\n";
}

// Keeps a few uploads of new captures going to a service until it takes no more
// connections, and remembers which captures the service confirmed.
class UploadStream : public QObject
{
public:
    // Starts four connections at once. Each connection that finishes starts the next one, so four
    // stay in flight until a refused or cut connection sets `ended`.
    UploadStream(quint16 port, const QByteArray& token)
        : port(port)
        , token(token)
    {
        for (int i = 0; i < 4; ++i)
            next();
    }

    // Capture identifiers whose upload was answered with 201, in the order the answers arrived.
    QStringList confirmed;
    // Answers other than a confirmation or a cut connection.
    QList<int> unexpected;
    // Set by the first connection that gets no HTTP answer at all; from then on next() starts no
    // new connection.
    bool ended = false;
    // Connections started and not yet finished; once `ended` is set it only falls, so it reaching
    // 0 means the stream has wound down.
    int open = 0;

private:
    // Opens one socket, sends one upload of a fresh identifier once it connects, and classifies
    // the answer when the socket ends.
    void next()
    {
        // Stops the chain of replacements: without this return a stream would keep dialling a port
        // that no longer answers.
        if (ended)
            return;
        auto* socket = new QTcpSocket(this);
        const QString id = fixtures::newId();
        // Shared so that the readyRead handler and `finish` add to the same buffer, even after
        // next() has returned.
        auto received = std::make_shared<QByteArray>();
        // Both `disconnected` and `errorOccurred` can fire for one socket; this flag makes the
        // second call return at once, so `open` drops only once and only one successor is started.
        auto done = std::make_shared<bool>(false);
        ++open;
        const auto finish = [this, socket, id, received, done] {
            if (*done)
                return;
            *done = true;
            --open;
            *received += socket->readAll();
            // parseResponse gives 0 when no status line came back, which is how a refused
            // connection or a cut one shows here.
            const int status = fixtures::parseResponse(*received).status;
            if (status == 201)
                confirmed.append(id);
            else if (status == 0)
                ended = true; // refused, or cut off at the end of the grace time
            else
                unexpected.append(status);
            // deleteLater rather than delete, because this lambda runs inside a signal emitted by
            // the socket itself.
            socket->deleteLater();
            // Replaces the finished connection, keeping the number in flight constant until
            // `ended` is set.
            next();
        };
        // The request is written only once the connection is up; with the socket as context the
        // connection is dropped together with the socket.
        connect(socket, &QTcpSocket::connected, socket, [this, socket, id] {
            socket->write(fixtures::uploadRequest(
                token, QJsonDocument(fixtures::envelope(id)).toJson(QJsonDocument::Compact)));
        });
        connect(socket, &QIODevice::readyRead, socket,
                [socket, received] { *received += socket->readAll(); });
        connect(socket, &QAbstractSocket::disconnected, this, finish);
        connect(socket, &QAbstractSocket::errorOccurred, this, finish);
        // Connects asynchronously; all further progress happens in the handlers above, while the
        // test's event loop runs.
        socket->connectToHost(QHostAddress::LocalHost, port);
    }

    quint16 port;
    QByteArray token;
};

// A valid product detail with `filler` put in front of its members, `count` times, and
// `tail` after them: the cheap text of many values that a parser pays dear for.
QByteArray paddedProduct(const QByteArray& filler, qsizetype count, const QByteArray& tail = {})
{
    // Builds "{" + filler × count + tail + the compact product without its own "{". With filler
    // "\"\":0," and count 2 the text begins {"":0,"":0, and then the product's members follow.
    // Filler and tail must each end in a comma for the result to stay valid JSON.
    const QByteArray detail = QJsonDocument(fixtures::product()).toJson(QJsonDocument::Compact);
    QByteArray text;
    // Reserves the final size once, so millions of appends do not reallocate the buffer again and
    // again.
    text.reserve(filler.size() * count + tail.size() + detail.size());
    text.append('{');
    for (qsizetype n = 0; n < count; ++n)
        text.append(filler);
    text.append(tail);
    // mid(1) drops the product's own opening brace, which the one appended above has already
    // replaced.
    return text + detail.mid(1);
}

// The upload body of fixtures::envelope(captureId) with `product` as its detail.
QByteArray bodyWith(const QString& captureId, const QByteArray& product)
{
    // Swaps the compact text of the envelope's product for the given bytes. This relies on the
    // compact product text appearing verbatim inside the compact envelope text; replace() changes
    // every occurrence of it.
    const QJsonObject envelope = fixtures::envelope(captureId);
    QByteArray body = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    const QByteArray detail = QJsonDocument(envelope.value(QStringLiteral("product")).toObject())
                                  .toJson(QJsonDocument::Compact);
    return body.replace(detail, product);
}

#ifdef Q_OS_LINUX
// A memory figure of a running process from /proc (VmHWM, VmRSS, ...), in MiB; -1 when
// it cannot be read.
double memoryMiB(qint64 pid, const QByteArray& field)
{
    // The status file has lines such as "VmHWM:   204800 kB". The number after the colon is in kB,
    // so it is divided by 1024, giving 200.0 MiB for that example.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // Matching `field` followed by ':' keeps one field name from matching the start of a
        // longer one.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() / 1024.0;
    }
    return -1;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer; the memory tests skip then, because the sanitizer's own memory
// would swamp the figure.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

} // namespace

// The test class; each private slot is one test. The helpers above the slots share the temporary
// root and the token files made by initTestCase.
class ConsoleTest : public QObject
{
    Q_OBJECT

private:
    // Holds every file the tests make: token files, data directories, packages, backups and the
    // redirected per-user folders.
    QTemporaryDir root;
    // Paths of the plain code file, of the 1024-byte padded one, of the 1025-byte one and of the
    // named pipe, all set in initTestCase.
    QString tokenPath;
    QString token1024Path;
    QString token1025Path;
    QString fifoPath;
    // Counter behind newDataDirectory, so every call gets a directory name not used before.
    int dataCount = 0;

    // The environment every run gets: the per-user locations inside the test's folder,
    // so that nothing the program does by default reaches the real profile.
    QProcessEnvironment environment() const
    {
        // Starts from the real environment, so PATH and the like still work, and then moves only
        // the two per-user locations into the root.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("LOCALAPPDATA"), root.filePath(QStringLiteral("local")));
        return env;
    }

    // Gives data1, data2, … inside the root. The directory is not created here; the program or the
    // test makes it when needed.
    QString newDataDirectory() { return root.filePath(QStringLiteral("data%1").arg(++dataCount)); }

    // The static counter numbers the files token1.txt, token2.txt, …, so rows that each write a
    // token file never overwrite one another.
    QString writeTokenFile(const QByteArray& bytes)
    {
        static int count = 0;
        const QString path = root.filePath(QStringLiteral("token%1.txt").arg(++count));
        fixtures::writeFile(path, bytes);
        return path;
    }

    // Waits at most `timeout` milliseconds for the program to end, and turns the fixture's result
    // into an Outcome.
    Outcome run(const QStringList& arguments, int timeout = 30000)
    {
        const fixtures::ProcessResult result =
            fixtures::runProcess(program, arguments, timeout, environment());
        Outcome outcome;
        // A run that did not finish keeps status -1 and empty output, which
        // tokenFileSwappedForAPipe reads as "the program waited".
        if (!result.finished)
            return outcome;
        outcome.out = result.standardOutput;
        outcome.err = result.standardError;
        outcome.status = result.crashed ? -2 : result.exitCode;
        return outcome;
    }

    // Starts a program that keeps running and returns it once its listening line is
    // out; `port` gets the port from that line. Null when it never listened.
    Service startService(const QStringList& arguments, quint16* port)
    {
        // Sets the same redirected environment as run(), so a service never touches the real
        // profile either.
        Service process(new QProcess);
        process->setProcessEnvironment(environment());
        process->start(program, arguments);
        if (!process->waitForStarted())
            return nullptr;
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Reads standard output until the first newline or 30 seconds; the loop also ends early
        // when the process has exited and no more output comes.
        while (!out.contains('\n') && clock.elapsed() < 30000) {
            if (!process->waitForReadyRead(1000) && process->state() == QProcess::NotRunning)
                break;
            out += process->readAllStandardOutput();
        }
        // Anchored at both ends, so the output read so far must be exactly one listening line with
        // a non-zero port; extra text before the newline fails the match.
        static const QRegularExpression line(QStringLiteral(
            "^\\{\"event\":\"listening\",\"port\":([1-9][0-9]*),\"protocol\":1\\}\\n$"));
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(out));
        // Any other output means failure: the process is killed and waited for, so no stray
        // program keeps the data directory locked for later tests.
        if (!match.hasMatch()) {
            qWarning() << "no listening line:" << out << process->readAllStandardError();
            process->kill();
            process->waitForFinished();
            return nullptr;
        }
        *port = quint16(match.captured(1).toUInt());
        return process;
    }

    // A real HTTP client on loopback; returns the status code and puts the body in `body`.
    int curl(const QStringList& arguments, QByteArray* body = nullptr)
    {
        // -s keeps progress output away, -w appends a newline and the status code after the body,
        // and --max-time bounds each request at 20 seconds.
        QProcess process;
        process.start(QStringLiteral("curl"),
                      QStringList{QStringLiteral("-s"), QStringLiteral("-w"),
                                  QStringLiteral("\n%{http_code}"), QStringLiteral("--max-time"),
                                  QStringLiteral("20")} +
                          arguments);
        // -1 when curl itself did not end within 30 seconds.
        if (!process.waitForFinished(30000))
            return -1;
        QByteArray out = process.readAllStandardOutput();
        // Splits at the last newline: for "{\"ok\":true}\n200" the body is {"ok":true} and the
        // status is 200. When curl gets no answer it writes 000, which gives 0 here.
        const int cut = out.lastIndexOf('\n');
        if (body)
            *body = out.left(cut);
        return out.mid(cut + 1).toInt();
    }

    // Status of an authorized GET on the health path; 200 or 401 tell whether the program took the
    // token.
    int health(quint16 port, const QString& token)
    {
        return curl({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                     QStringLiteral("http://127.0.0.1:%1/api/v1/health").arg(port)});
    }

    // Writes the envelope to the same file on every call and posts it with --data-binary, so curl
    // sends the bytes unchanged.
    int upload(quint16 port, const QString& token, const QJsonObject& envelope, QByteArray* body)
    {
        const QString path = root.filePath(QStringLiteral("envelope.json"));
        fixtures::writeFile(path, QJsonDocument(envelope).toJson(QJsonDocument::Compact));
        return curl({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                     QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                     QStringLiteral("--data-binary"), QLatin1Char('@') + path,
                     QStringLiteral("http://127.0.0.1:%1/api/v1/products").arg(port)},
                    body);
    }

    // A data directory holding `count` captures, in a store that is closed again; their
    // identifiers in the order stored.
    QStringList filledDataDirectory(const QString& data, int count)
    {
        // Fills the store in the test's own process and closes it when the function returns, so a
        // program started afterwards finds a closed store. Goods numbers cycle through 5000–5036
        // (i % 37), and each capture gets its own timestamp.
        QStringList ids;
        QDir().mkpath(data);
        tavolin::Store store(data);
        for (int i = 0; i < count; ++i) {
            const tavolin::Capture capture = fixtures::capture(
                fixtures::newId(), QString::number(5000 + i % 37), 1700000000000 + i);
            store.accept(capture);
            ids.append(capture.captureId);
        }
        return ids;
    }

    // The rows a package carries, in identifier order.
    static QStringList portableRows(const QString& data)
    {
        // Turns each row into one string of its portable columns separated by '|', with the blobs
        // written as hex, ordered by capture_id. Two databases thus compare row for row whatever
        // order or internal keys their inserts used.
        return fixtures::querySql(QDir(data).filePath(QStringLiteral("products.sqlite3")),
                                  QStringLiteral("SELECT group_concat(r,'\n') FROM (SELECT "
                                                 "capture_id||'|'||run_id||'|'||goods_id||'|'||"
                                                 "title||'|'||captured_at||'|'||hex(sha256)||'|'||"
                                                 "hex(product)||'|'||platform AS r FROM captures "
                                                 "ORDER BY capture_id)"))
            .toString()
            .split(QLatin1Char('\n'));
    }

    static QStringList storedIds(const QString& data)
    {
        // SkipEmptyParts makes an empty table give an empty list, because the aggregate of no rows
        // reads back as empty text.
        return fixtures::querySql(QDir(data).filePath(QStringLiteral("products.sqlite3")),
                                  QStringLiteral("SELECT group_concat(capture_id) FROM captures"))
            .toString()
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    static QStringList folderEntries(const QString& folder)
    {
        // Includes hidden entries, so a leftover temporary file in a backup folder also shows up
        // in the comparison.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Waits for the process to end before reading, so the text written during shutdown after
    // terminate() is included.
    static QByteArray stderrOf(QProcess& process)
    {
        process.waitForFinished(30000);
        return process.readAllStandardError();
    }

private Q_SLOTS:
    // Runs once before every other test and prepares the shared files they refer to.
    void initTestCase()
    {
        QVERIFY(root.isValid());
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        // Without curl there is no HTTP client, and the health and upload checks could not run.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty(),
                 "curl is needed as the phone's stand-in");
        tokenPath = writeTokenFile(code.toUtf8());
        // A valid code padded with blanks to the limit, and one byte more.
        const QByteArray padded =
            code.toUtf8() + QByteArray(1024 - code.size() - 2, ' ') + QByteArray("\r\n");
        // 28 code bytes + 994 spaces + "\r\n" = 1024, the size the program still accepts once
        // trimmed; the next file adds one space to reach 1025, which it refuses.
        QCOMPARE(padded.size(), 1024);
        token1024Path = writeTokenFile(padded);
        token1025Path = writeTokenFile(padded + ' ');
#ifdef Q_OS_UNIX
        fifoPath = root.filePath(QStringLiteral("token.fifo"));
        // A named pipe with owner-only access, for the rows that check a token file which is not a
        // regular file.
        QCOMPARE(::mkfifo(QFile::encodeName(fifoPath).constData(), 0600), 0);
#endif
    }

    // Each row gives the arguments, the expected exit status, the expected standard error and
    // whether the program should print its listening line. Braced placeholders such as {data} are
    // filled in by exitStatus.
    void exitStatus_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // exact standard error; a trailing "…" matches a prefix
        QTest::addColumn<bool>("listens");

        // Turns a list of C strings into a QStringList, so the rows stay short.
        const auto args = [&](std::initializer_list<const char*> items) {
            QStringList list;
            for (const char* item : items)
                list.append(QString::fromUtf8(item));
            return list;
        };
        // Status 1 rows leave the error empty; exitStatus then only checks that something was
        // written to standard error.
        QTest::newRow("undefined option") << args({"--bogus"}) << 1 << QString() << false;
        QTest::newRow("missing value") << args({"--token-file"}) << 1 << QString() << false;
        // Out of range, negative, not a number, empty, hexadecimal and fractional ports each give
        // status 2 with the same message.
        for (const char* port : {"65536", "-1", "abc", "", "0x10", "8765.0"}) {
            QTest::addRow("port \"%s\"", port)
                << args({"--data", "{data}", "--token-file", "{token}", "--port", port}) << 2
                << QStringLiteral("Invalid port\n") << false;
        }
        // No data directory and no token file is given here, yet the port message comes out, so
        // the port must be checked first.
        QTest::newRow("invalid port is checked before the code")
            << args({"--port", "70000"}) << 2 << QStringLiteral("Invalid port\n") << false;
        QTest::newRow("no token file")
            << args({"--data", "{data}", "--port", "0"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
        QTest::newRow("token file missing")
            << args({"--data", "{data}", "--token-file", "{root}/absent.txt"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
        QTest::newRow("token file is a directory")
            << args({"--data", "{data}", "--token-file", "{root}"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
#ifdef Q_OS_UNIX
        // Opening either for reading would wait for a writer that never comes.
        QTest::newRow("token file is a named pipe")
            << args({"--data", "{data}", "--token-file", "{fifo}"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
        // Reading /dev/null would give an empty code, but the row expects the token-file refusal,
        // because a device is not a regular file.
        QTest::newRow("token file is a device")
            << args({"--data", "{data}", "--token-file", "/dev/null"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
#endif
        // One byte over the 1024-byte limit is refused as if there were no file.
        QTest::newRow("token file 1025 bytes")
            << args({"--data", "{data}", "--token-file", "{token1025}"}) << 2
            << QStringLiteral("A connection token file is required\n") << false;
        // The parent of the data directory is the token file, a regular file, so the directory
        // cannot be made: status 3.
        QTest::newRow("data directory cannot be created")
            << args({"--data", "{token}/data", "--token-file", "{token}"}) << 3
            << QStringLiteral("无法创建资料目录\n") << false;
        // The import runs before listening; its failure gives status 4 and a message whose reason
        // is matched only as a prefix.
        QTest::newRow("import fails before listening")
            << args({"--data", "{data}", "--token-file", "{token}", "--port", "0", "--import",
                     "{root}/absent.zip"})
            << 4 << QStringLiteral("导入未完成，整批未写入：…") << false;
        // --export-all opens the data directory read-only, so a directory that does not exist is
        // refused with status 3 rather than created.
        QTest::newRow("export-all without a library")
            << args({"--data", "{data}", "--export-all", "{root}"}) << 3
            << QStringLiteral("资料目录不存在，无法只读打开\n") << false;
        // --export-all together with --import is a usage error, status 1.
        QTest::newRow("export-all with an import")
            << args({"--data", "{data}", "--export-all", "{root}", "--import", "{root}/a.zip"}) << 1
            << QString() << false;
        // A host name is not accepted as a listen address, only an IP literal: status 5.
        QTest::newRow("listen address is a host name")
            << args({"--data", "{data}", "--token-file", "{token}", "--listen", "localhost"}) << 5
            << QStringLiteral("监听 IP 地址无效\n") << false;
        QTest::newRow("code too short")
            << args({"--data", "{data}", "--token-file", "{short}", "--port", "0"}) << 5
            << QStringLiteral("连接码需要 16–128 位字母、数字、下划线或短横线\n") << false;
        // A file of blanks is trimmed to an empty code and falls under the same length rule as
        // "abc".
        QTest::newRow("empty code file")
            << args({"--data", "{data}", "--token-file", "{empty}", "--port", "0"}) << 5
            << QStringLiteral("连接码需要 16–128 位字母、数字、下划线或短横线\n") << false;
        // {busy} is the port held by a QTcpServer opened in exitStatus, so binding fails with
        // status 5.
        QTest::newRow("port in use")
            << args({"--data", "{data}", "--token-file", "{token}", "--port", "{busy}"}) << 5
            << QStringLiteral("监听失败，端口可能被占用：…") << false;
        // Both --quit-after rows listen, print the line and exit 0 after 200 ms.
        QTest::newRow("quit after") << args({"--data", "{data}", "--token-file", "{token}",
                                             "--port", "0", "--quit-after", "200"})
                                    << 0 << QString() << true;
        QTest::newRow("1024-byte code file")
            << args({"--data", "{data}", "--token-file", "{token1024}", "--port", "0",
                     "--quit-after", "200"})
            << 0 << QString() << true;
    }

    // Fills in the placeholders, runs the program once and checks the status, the standard error
    // by one of three rules, and the standard output.
    void exitStatus()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, listens);

        // Kept open for the whole run so that {busy} names a port that really is taken.
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
        const QString data = newDataDirectory();
        // {short} and {empty} write new files for each row; the other placeholders name paths made
        // in initTestCase or just above.
        const QList<QPair<QString, QString>> places{
            {QStringLiteral("{data}"), data},
            {QStringLiteral("{token}"), tokenPath},
            {QStringLiteral("{token1024}"), token1024Path},
            {QStringLiteral("{token1025}"), token1025Path},
            {QStringLiteral("{short}"), writeTokenFile("abc")},
            {QStringLiteral("{empty}"), writeTokenFile(" \n")},
            {QStringLiteral("{busy}"), QString::number(busy.serverPort())},
            {QStringLiteral("{fifo}"), fifoPath},
            {QStringLiteral("{root}"), root.path()}};
        // Replaces substrings, so "{token}/data" becomes tokenPath + "/data". "{token}" does not
        // match inside "{token1024}", because a digit follows "{token" there.
        for (QString& argument : arguments) {
            for (const auto& place : places)
                argument.replace(place.first, place.second);
        }

        const Outcome outcome = run(arguments);
        QCOMPARE(outcome.status, status);
        const QString err = QString::fromUtf8(outcome.err);
        // A trailing U+2026 marks a prefix: the rest must start the output, and the whole output
        // must be exactly one line ending in a newline.
        if (error.endsWith(QChar(0x2026))) {
            QVERIFY2(err.startsWith(error.chopped(1)) && err.endsWith(QLatin1Char('\n')),
                     qPrintable(err));
            QCOMPARE(err.count(QLatin1Char('\n')), 1);
        } else if (status != 1) {
            // All other non-1 statuses must give exactly the expected text, newline included.
            QCOMPARE(err, error);
        } else {
            QVERIFY(!err.isEmpty());
        }
        // A listening row must print exactly one listening line with a non-zero port; every other
        // row must print nothing on standard output.
        if (listens) {
            static const QRegularExpression line(QStringLiteral(
                "^\\{\"event\":\"listening\",\"port\":[1-9][0-9]*,\"protocol\":1\\}\\n$"));
            QVERIFY2(line.match(QString::fromUtf8(outcome.out)).hasMatch(),
                     outcome.out.constData());
        } else {
            QCOMPARE(outcome.out, QByteArray());
        }
    }

    // The version line is compared exactly; the help text is searched for pieces that must appear
    // in the listed order.
    void helpAndVersion()
    {
        const Outcome version = run({QStringLiteral("--version")});
        QCOMPARE(version.status, 0);
        QCOMPARE(version.out, QByteArray("Tavolin 1.0.2\n"));

        const Outcome help = run({QStringLiteral("--help")});
        QCOMPARE(help.status, 0);
        const QString text = QString::fromUtf8(help.out);
        QVERIFY(text.contains(QStringLiteral("Tavolin · 接收服务控制台（动态业务 DLL）")));
        // Every option in its place.
        const QStringList expected{
            QStringLiteral("-d, --data <directory>"),
            QStringLiteral("Private data directory"),
            QStringLiteral("-l, --listen <address>"),
            QStringLiteral("Bind IP address"),
            QStringLiteral("-p, --port <port>"),
            QStringLiteral("TCP port; 0 chooses a free port"),
            QStringLiteral("--token-file <file>"),
            QStringLiteral("Read the connection code from this file"),
            QStringLiteral("--import <zip>"),
            QStringLiteral("Import an Android ZIP before"),
            QStringLiteral("--quit-after <milliseconds>"),
            QStringLiteral("Exit after N milliseconds (test/diagnostic)"),
            QStringLiteral("--pair"),
            QStringLiteral("--stored-code"),
            QStringLiteral("--show-pairing"),
            QStringLiteral("--export-all <directory>"),
        };
        // The help must list exit status 6 for a failed or cancelled backup.
        QVERIFY(
            text.contains(QStringLiteral("6 the backup of --export-all failed or was cancelled")));
        // Each piece is searched from the end of the previous match, so pieces that are present
        // but out of order fail the check.
        qsizetype at = 0;
        for (const QString& piece : expected) {
            const qsizetype found = text.indexOf(piece, at);
            QVERIFY2(found >= 0, qPrintable(piece + QStringLiteral(" in\n") + text));
            at = found + piece.size();
        }
    }

    // Without --data the program picks a directory under XDG_DATA_HOME, which environment() points
    // into the root. In a second run, an older directory under LOCALAPPDATA is used instead.
    void defaultDataDirectory()
    {
        const QStringList arguments{QStringLiteral("--token-file"), tokenPath,
                                    QStringLiteral("--port"),       QStringLiteral("0"),
                                    QStringLiteral("--quit-after"), QStringLiteral("100")};
        // Where the program puts its data by default now.
        const QString current = root.filePath(QStringLiteral("home/Tavolin/Tavolin"));
        // The older fixed place, which must stay untouched while the current place works.
        const QString fixed = root.filePath(QStringLiteral("local/Quenlow/Quenlow"));
        QCOMPARE(run(arguments).status, 0);
        QVERIFY(QFileInfo::exists(current + QStringLiteral("/products.sqlite3")));
        QVERIFY(!QFileInfo::exists(fixed));

        // The desktop program's older place is kept while the current one holds no database.
        QVERIFY(QDir(current).removeRecursively());
        // The older place is given only a settings file and no database; the program must still
        // choose it while the current place holds none.
        QVERIFY(QDir().mkpath(fixed));
        fixtures::writeFile(fixed + QStringLiteral("/desktop.ini"), "[ui]\ntrayHintShown=true\n");
        QCOMPARE(run(arguments).status, 0);
        QVERIFY(QFileInfo::exists(fixed + QStringLiteral("/products.sqlite3")));
        QVERIFY(!QFileInfo::exists(current + QStringLiteral("/products.sqlite3")));
        // Removed so later runs without --data start from the first case again.
        QVERIFY(QDir(fixed).removeRecursively());
    }

    void listeningLineOnAFixedPort()
    {
        // A port found free just before the run, so the listening line must name exactly this
        // number.
        const quint16 port = fixtures::freePort(QHostAddress::LocalHost);
        QVERIFY(port != 0);
        const Outcome outcome =
            run({QStringLiteral("--data"), newDataDirectory(), QStringLiteral("--token-file"),
                 tokenPath, QStringLiteral("-p"), QString::number(port),
                 QStringLiteral("--quit-after"), QStringLiteral("300")});
        QCOMPARE(outcome.status, 0);
        // With a fixed port the whole output is that one line, and the 300 ms timer ends the run
        // with status 0 and nothing on standard error.
        QCOMPARE(outcome.out, listeningLine(port));
        QCOMPARE(outcome.err, QByteArray());
    }

    // With port 0 the real port is read from the listening line and must serve requests. The code
    // with an extra 'x' must be refused with 401.
    void portZeroReportsTheChosenPort()
    {
        const QString data = newDataDirectory();
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), data, QStringLiteral("--token-file"),
                                     tokenPath, QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        QCOMPARE(health(port, code), 200);
        QCOMPARE(health(port, code + QLatin1Char('x')), 401);
        service->kill();
        service->waitForFinished();
        // startService already consumed the listening line, so nothing more may have been printed
        // after it.
        QCOMPARE(service->readAllStandardOutput(), QByteArray());
    }

    void codeFileIsTrimmed()
    {
        // Blank lines, spaces, a tab and CRLF around the code are trimmed, so the bare code is
        // what the program takes.
        const QString path = writeTokenFile("\n\n \t" + code.toUtf8() + "  \r\n\n");
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), newDataDirectory(),
                                     QStringLiteral("--token-file"), path, QStringLiteral("--port"),
                                     QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        QCOMPARE(health(port, code), 200);
        service->kill();
        service->waitForFinished();
    }

    // Starts the timer at the first readable output, the listening line, and checks the lock file
    // exists while the program runs. It then expects a normal exit with status 0 after the 500 ms
    // timer, with the lock removed and the database kept.
    void quitAfterStopsInOrder()
    {
        const QString data = newDataDirectory();
        QProcess process;
        process.setProcessEnvironment(environment());
        QElapsedTimer clock;
        process.start(program, {QStringLiteral("--data"), data, QStringLiteral("--token-file"),
                                tokenPath, QStringLiteral("--port"), QStringLiteral("0"),
                                QStringLiteral("--quit-after"), QStringLiteral("500")});
        QVERIFY(process.waitForReadyRead(30000));
        clock.start();
        QVERIFY(QFileInfo::exists(QDir(data).filePath(QStringLiteral("receiver.lock"))));
        QVERIFY(process.waitForFinished(30000));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // The lower bound is 400 ms rather than 500, because the program's timer started before
        // this clock did.
        QVERIFY2(elapsed >= 400 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QCOMPARE(process.readAllStandardError(), QByteArray());
        // The receiver was destroyed: its lock is gone, not just stale.
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("receiver.lock"))));
        QVERIFY(QFileInfo::exists(QDir(data).filePath(QStringLiteral("products.sqlite3"))));
    }

    // An exception other than the library's own failure, here from hashing when the
    // system's SHA-256 is unavailable, is reported like any failed import; it neither
    // ends the program nor leaves anything of the package in the store.
    void importFailingOutsideTheRules()
    {
        // Seeds the store with one capture and dumps its table, so that after the failed import
        // the table can be shown unchanged row for row.
        const QString data = newDataDirectory();
        QVERIFY(QDir().mkpath(data));
        const QString database = QDir(data).filePath(QStringLiteral("products.sqlite3"));
        {
            tavolin::Store store(data);
            QVERIFY(store.accept(fixtures::capture(fixtures::newId())));
        }
        const QStringList rows = fixtures::tableDump(database);
        const QString package = root.filePath(QStringLiteral("unhashed.zip"));
        fixtures::PackageBuilder::of({fixtures::capture(fixtures::newId(), QStringLiteral("4004"))})
            .write(package);
        // Every algorithm is asked for from a provider that is not loaded.
        const QString config = root.filePath(QStringLiteral("no-sha256.cnf"));
        // This OpenSSL configuration sets fips=yes as the default property, so an algorithm fetch
        // looks for a provider that is not loaded, and hashing fails inside the import.
        fixtures::writeFile(config, "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                                    "[algorithms]\ndefault_properties = fips=yes\n");

        QProcessEnvironment env = environment();
        // Only this run gets the configuration; the store filled above used the normal one.
        env.insert(QStringLiteral("OPENSSL_CONF"), config);
        const fixtures::ProcessResult result = fixtures::runProcess(
            program,
            {QStringLiteral("--data"), data, QStringLiteral("--token-file"), tokenPath,
             QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--import"), package},
            30000, env);
        QVERIFY(result.finished);
        QVERIFY(!result.crashed);
        // Status 4 with the generic internal-error message, like any failed import, and no crash.
        QCOMPARE(result.exitCode, 4);
        QCOMPARE(QString::fromUtf8(result.standardError),
                 QStringLiteral("导入未完成，整批未写入：内部错误，操作未完成\n"));
        QCOMPARE(result.standardOutput, QByteArray());
        QCOMPARE(fixtures::tableDump(database), rows);
    }

    // Values for which no timer is set: zero, negative, not a number, and 2147483648, one more
    // than the largest 32-bit signed int.
    void quitAfterValuesThatRunForever_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("zero") << QStringLiteral("0");
        QTest::newRow("negative") << QStringLiteral("-5");
        QTest::newRow("not a number") << QStringLiteral("soon");
        QTest::newRow("too large") << QStringLiteral("2147483648");
    }

    // With any of these values the program must still be running after 1.5 seconds and still
    // answer.
    void quitAfterValuesThatRunForever()
    {
        QFETCH(QString, value);
        quint16 port = 0;
        auto service =
            startService({QStringLiteral("--data"), newDataDirectory(),
                          QStringLiteral("--token-file"), tokenPath, QStringLiteral("--port"),
                          QStringLiteral("0"), QStringLiteral("--quit-after"), value},
                         &port);
        QVERIFY(service);
        QVERIFY(!service->waitForFinished(1500));
        QCOMPARE(health(port, code), 200);
        service->kill();
        service->waitForFinished();
    }

    // While one service holds the directory's lock, a second program on the same data ends with
    // status 3 and prints nothing on standard output. The first keeps serving, and after it stops
    // a new one can start.
    void secondProgramOnTheSameData()
    {
        const QString data = newDataDirectory();
        const QStringList arguments{QStringLiteral("--data"),       data,
                                    QStringLiteral("--token-file"), tokenPath,
                                    QStringLiteral("--port"),       QStringLiteral("0")};
        quint16 port = 0;
        auto first = startService(arguments, &port);
        QVERIFY(first);

        const Outcome second = run(arguments);
        QCOMPARE(second.status, 3);
        QCOMPARE(QString::fromUtf8(second.err),
                 QStringLiteral("这个资料库已被另一个提取服务打开\n"));
        QCOMPARE(second.out, QByteArray());
        QCOMPARE(health(port, code), 200);

        // terminate() gives an orderly stop that removes the lock, which the third start relies
        // on.
        first->terminate();
        first->waitForFinished();
        auto third = startService(arguments, &port);
        QVERIFY(third);
        third->kill();
        third->waitForFinished();
    }

    // A process ended from outside runs no orderly stop; the next start must still open
    // the directory and every capture confirmed before must still be there.
    void killedProcessLosesNothing()
    {
        // Uploads one capture and confirms it with 201, kills the service, then uploads the same
        // identifier to a new service. The answer must be 200 with duplicate true, and the table
        // must hold exactly one row.
        const QString data = newDataDirectory();
        const QStringList arguments{QStringLiteral("--data"),       data,
                                    QStringLiteral("--token-file"), tokenPath,
                                    QStringLiteral("--port"),       QStringLiteral("0")};
        const QString id = fixtures::newId();
        quint16 port = 0;
        auto first = startService(arguments, &port);
        QVERIFY(first);
        QByteArray body;
        QCOMPARE(upload(port, code, fixtures::envelope(id), &body), 201);
        // No cleanup code runs, so the lock is left behind; the second start must still get the
        // directory.
        first->kill(); // SIGKILL
        QVERIFY(first->waitForFinished());
        QCOMPARE(first->exitStatus(), QProcess::CrashExit);

        auto second = startService(arguments, &port);
        QVERIFY(second);
        QCOMPARE(upload(port, code, fixtures::envelope(id), &body), 200);
        const QJsonObject reply = QJsonDocument::fromJson(body).object();
        QCOMPARE(reply.value(QStringLiteral("capture_id")).toString(), id);
        QCOMPARE(reply.value(QStringLiteral("duplicate")).toBool(), true);
        second->kill();
        second->waitForFinished();
        QCOMPARE(fixtures::querySql(QDir(data).filePath(QStringLiteral("products.sqlite3")),
                                    QStringLiteral("SELECT count(*) FROM captures"))
                     .toInt(),
                 1);
    }

    void pairUsesTheDesktopCode()
    {
        const QString data = newDataDirectory();
        const QString ini = QDir(data).filePath(QStringLiteral("desktop.ini"));
        const QStringList arguments{QStringLiteral("--data"), data,
                                    QStringLiteral("--pair"), QStringLiteral("--listen"),
                                    QStringLiteral("*"),      QStringLiteral("--port"),
                                    QStringLiteral("0")};
        quint16 port = 0;
        auto service = startService(arguments, &port);
        QVERIFY(service);

        // With --pair and no token file, a code is made and stored under connection/token in
        // desktop.ini, as 32 lowercase hex characters.
        const QString token = QSettings(ini, QSettings::IniFormat)
                                  .value(QStringLiteral("connection/token"))
                                  .toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch(),
                 qPrintable(token));
        // Every group and other bit; none of them may be set on the settings file, while the owner
        // must be able to read it.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(ini).permissions() & others, QFileDevice::Permissions());
        QVERIFY(QFileInfo(ini).permissions().testFlag(QFileDevice::ReadOwner));
        QCOMPARE(health(port, token), 200);

        // The pairing details are on standard error, read after the stop: the code, the port, and
        // either the LAN addresses or the no-address message.
        service->terminate();
        const QString err = QString::fromUtf8(stderrOf(*service));
        QVERIFY2(err.contains(QStringLiteral("连接码：") + token), qPrintable(err));
        QVERIFY(err.contains(QStringLiteral("端口：%1").arg(port)));
        QCOMPARE(service->readAllStandardOutput(), QByteArray());
        // With LAN addresses, they are listed joined by "、", and the QR code drawn in the terminal
        // must decode to the connection URI for the first address.
        const QStringList lan = product::lanAddresses();
        if (lan.isEmpty()) {
            QVERIFY(err.contains(QStringLiteral("未找到局域网 IPv4 地址")));
        } else {
            QVERIFY(err.contains(lan.join(QStringLiteral("、"))));
            QCOMPARE(qrdecode::decodeTerminal(err),
                     product::connectionUri(lan.first(), port, token));
        }

        // The next start, and the desktop program, keep using the same code.
        service = startService(arguments, &port);
        // The second start must reuse the stored code, print it again and leave it unchanged in
        // the settings file.
        QVERIFY(service);
        QCOMPARE(health(port, token), 200);
        service->terminate();
        QVERIFY(QString::fromUtf8(stderrOf(*service)).contains(QStringLiteral("连接码：") + token));
        QCOMPARE(QSettings(ini, QSettings::IniFormat)
                     .value(QStringLiteral("connection/token"))
                     .toString(),
                 token);
    }

    // A settings file that already holds a code keeps it, and the file stays byte for byte the
    // same.
    void pairKeepsAnExistingDesktopCode()
    {
        const QString data = newDataDirectory();
        QVERIFY(QDir().mkpath(data));
        const QString ini = QDir(data).filePath(QStringLiteral("desktop.ini"));
        fixtures::writeFile(ini, "[connection]\nport=9999\ntoken=" + code.toUtf8() + "\n");
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), data, QStringLiteral("--pair"),
                                     QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        QCOMPARE(health(port, code), 200);
        service->terminate();
        const QString err = QString::fromUtf8(stderrOf(*service));
        QVERIFY(err.contains(QStringLiteral("连接码：") + code));
        // Listening on loopback only: no QR code, and how to reach the phone instead.
        QVERIFY2(err.contains(QStringLiteral("手机无法连接")), qPrintable(err));
        // Without --listen the service listens on loopback only, so the output suggests --listen
        // '*' and draws no QR code: no U+2588 full block appears.
        QVERIFY(err.contains(QStringLiteral("--listen '*'")));
        QVERIFY(!err.contains(QChar(0x2588)));
        QCOMPARE(fixtures::readFile(ini), "[connection]\nport=9999\ntoken=" + code.toUtf8() + "\n");
    }

    // A settings file with a port and no code gains a code, keeps port 9999, and loses its group
    // and other read bits.
    void pairAddsACodeToExistingSettings()
    {
        const QString data = newDataDirectory();
        QVERIFY(QDir().mkpath(data));
        const QString ini = QDir(data).filePath(QStringLiteral("desktop.ini"));
        fixtures::writeFile(ini, "[connection]\nport=9999\n");
        QVERIFY(QFile::setPermissions(ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther));
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), data, QStringLiteral("--pair"),
                                     QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        const QSettings settings(ini, QSettings::IniFormat);
        const QString token = settings.value(QStringLiteral("connection/token")).toString();
        QCOMPARE(token.size(), 32);
        QCOMPARE(settings.value(QStringLiteral("connection/port")).toInt(), 9999);
        QCOMPARE(QFileInfo(ini).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        QCOMPARE(health(port, token), 200);
    }

    // With --token-file beside --pair, the code comes from the file and no settings file is
    // written.
    void pairWithACodeFile()
    {
        const QString data = newDataDirectory();
        quint16 port = 0;
        auto service =
            startService({QStringLiteral("--data"), data, QStringLiteral("--pair"),
                          QStringLiteral("--token-file"), tokenPath, QStringLiteral("--listen"),
                          QStringLiteral("0.0.0.0"), QStringLiteral("--port"), QStringLiteral("0")},
                         &port);
        QVERIFY(service);
        QCOMPARE(health(port, code), 200);
        service->terminate();
        QVERIFY(QString::fromUtf8(stderrOf(*service)).contains(QStringLiteral("连接码：") + code));
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("desktop.ini"))));
    }

    void unusableDataDirectory_data()
    {
        // Each entry may end in a marker that fixtures::makeDirectory reads; the row names tell
        // what each one makes. `mode` is the directory's mode, and `othersDirectory` gives the
        // directory itself to another user.
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("othersDirectory");
        QTest::addColumn<QString>("error");

        // Each with --pair, which reads desktop.ini; the checks come before that.
        QTest::newRow("shared folder")
            << QStringList{QStringLiteral("desktop.ini"), QStringLiteral("report.txt")} << 0755
            << false
            << QStringLiteral("资料目录对其他用户开放且含有其他文件，未更改权限，请改用专属目录");
        // Reading it would wait for a writer for good.
        QTest::newRow("desktop.ini is a named pipe")
            << QStringList{QStringLiteral("desktop.ini|")} << 0700 << false
            << QStringLiteral("设置文件 desktop.ini 不是普通文件");
        // A folder named desktop.ini is refused like the named pipe, because neither is a regular
        // file.
        QTest::newRow("desktop.ini is a folder")
            << QStringList{QStringLiteral("desktop.ini/")} << 0700 << false
            << QStringLiteral("设置文件 desktop.ini 不是普通文件");
        // Another local user made the directory, with a code they know.
        QTest::newRow("another user's directory")
            << QStringList{QStringLiteral("desktop.ini")} << 0777 << true
            << QStringLiteral("资料目录属于其他用户，已拒绝使用");
        // The '@' marker gives the file to another user, so this row needs root like the one
        // before.
        QTest::newRow("another user's desktop.ini")
            << QStringList{QStringLiteral("desktop.ini@")} << 0700 << false
            << QStringLiteral("设置文件 desktop.ini 属于其他用户，已拒绝读取");
    }

    // Both --pair and --show-pairing must end with status 3 and the exact message, leave the
    // directory's entries and mode as they were, and print nothing on standard output.
    void unusableDataDirectory()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, mode);
        QFETCH(bool, othersDirectory);
        QFETCH(QString, error);
#ifndef Q_OS_UNIX
        QSKIP("the checks are POSIX only");
#endif
        // Rows that hand a file or the directory to another user can only be built as root, and
        // are skipped otherwise.
        const bool givesAway = othersDirectory || entries.constLast().endsWith(QLatin1Char('@'));
        if (givesAway && !fixtures::canGiveAway())
            QSKIP("giving a file to another user takes root");
        const QString data = newDataDirectory();
        fixtures::makeDirectory(data, mode, entries, othersDirectory);
        // Taken before the runs, so anything the program creates or removes shows up in the
        // comparison.
        const QStringList before = QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        // Both options read desktop.ini; the checks on the directory and the file must refuse both
        // the same way.
        for (const QString& option : {QStringLiteral("--pair"), QStringLiteral("--show-pairing")}) {
            const Outcome outcome = run({QStringLiteral("--data"), data, option,
                                         QStringLiteral("--port"), QStringLiteral("0")},
                                        10000);
            QCOMPARE(outcome.status, 3);
            QCOMPARE(QString::fromUtf8(outcome.err), error + QLatin1Char('\n'));
            QCOMPARE(outcome.out, QByteArray());
            QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            QCOMPARE(fixtures::modeOf(data), mode);
        }
    }

    // The service on the desktop program's code prints nothing but its line: the code stays
    // out of the service manager's journal. Pairing details are printed beside the running
    // service, on request, without its lock.
    void showPairingBesideTheService()
    {
        // --stored-code makes and stores a code just as --pair does, but the service prints
        // nothing besides its listening line.
        const QString data = newDataDirectory();
        quint16 port = 0;
        auto service =
            startService({QStringLiteral("--data"), data, QStringLiteral("--stored-code"),
                          QStringLiteral("--port"), QStringLiteral("0")},
                         &port);
        QVERIFY(service);
        const QString token =
            QSettings(QDir(data).filePath(QStringLiteral("desktop.ini")), QSettings::IniFormat)
                .value(QStringLiteral("connection/token"))
                .toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch(),
                 qPrintable(token));
        QCOMPARE(health(port, token), 200);

        // --show-pairing on the same directory succeeds while the service holds its lock, and
        // writes the details to standard output.
        const Outcome shown = run({QStringLiteral("--data"), data, QStringLiteral("--show-pairing"),
                                   QStringLiteral("--port"), QString::number(port)});
        QCOMPARE(shown.status, 0);
        QCOMPARE(shown.err, QByteArray());
        const QString text = QString::fromUtf8(shown.out);
        QVERIFY2(text.contains(QStringLiteral("连接码：") + token), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("端口：%1").arg(port)));
        const QStringList lan = product::lanAddresses();
        if (lan.isEmpty()) {
            QVERIFY(text.contains(QStringLiteral("未找到局域网 IPv4 地址")));
        } else {
            QVERIFY(text.contains(lan.join(QStringLiteral("、"))));
            QCOMPARE(qrdecode::decodeTerminal(text),
                     product::connectionUri(lan.first(), port, token));
        }

        // The address and port given are the ones described.
        const Outcome loopback =
            run({QStringLiteral("--data"), data, QStringLiteral("--show-pairing"),
                 QStringLiteral("--listen"), QStringLiteral("127.0.0.1")});
        // Without --port the default 8765 is described, and with a loopback address the phone is
        // told it cannot connect.
        QCOMPARE(loopback.status, 0);
        QVERIFY(QString::fromUtf8(loopback.out).contains(QStringLiteral("端口：8765")));
        QVERIFY(QString::fromUtf8(loopback.out).contains(QStringLiteral("手机无法连接")));

        // The service must exit 0 and must have printed nothing at all after its line, on either
        // stream.
        service->terminate();
        QVERIFY(service->waitForFinished(10000));
        QCOMPARE(service->exitCode(), 0);
        QCOMPARE(service->readAllStandardOutput(), QByteArray());
        QCOMPARE(service->readAllStandardError(), QByteArray());

        // A code file is shown as given, and nothing is written to the directory for it.
        const QString other = newDataDirectory();
        // With a code file, --show-pairing shows that code and creates no settings file in the new
        // directory.
        const Outcome fromFile =
            run({QStringLiteral("--data"), other, QStringLiteral("--show-pairing"),
                 QStringLiteral("--token-file"), tokenPath});
        QCOMPARE(fromFile.status, 0);
        QVERIFY(QString::fromUtf8(fromFile.out).contains(QStringLiteral("连接码：") + code));
        QVERIFY(!QFileInfo::exists(QDir(other).filePath(QStringLiteral("desktop.ini"))));
    }

    // A termination request amid a stream of uploads: new connections are refused, the
    // upload in hand is answered and kept, a silent peer is cut off after a short grace,
    // and the program ends with 0, its lock gone and every confirmed capture stored.
    void terminationStopsInOrder_data()
    {
        // One row per termination signal, each checked the same way.
        QTest::addColumn<int>("signalNumber");
#ifdef Q_OS_UNIX
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
#endif
    }

    // Two raw clients come first: one sends half an upload, the other stays silent. An
    // UploadStream keeps the service busy. After the signal, the half upload is completed and must
    // get 201, the service must end within 5 seconds with status 0 and no output, the stream must
    // wind down with no odd answers, and every confirmed capture must be in the database.
    void terminationStopsInOrder()
    {
#ifndef Q_OS_UNIX
        QSKIP("termination signals are POSIX");
#else
        QFETCH(int, signalNumber);
        const QString data = newDataDirectory();
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), data, QStringLiteral("--token-file"),
                                     tokenPath, QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);

        const QString inHandId = fixtures::newId();
        const QByteArray request = fixtures::uploadRequest(
            code.toUtf8(),
            QJsonDocument(fixtures::envelope(inHandId)).toJson(QJsonDocument::Compact));
        fixtures::RawClient inHand(port);
        QVERIFY(inHand.waitConnected());
        // Half the request is sent before the signal and the rest after it, so that upload is in
        // hand when the stop begins.
        inHand.send(request.left(request.size() / 2));
        // Connects and never sends, so the stop can finish only by cutting this connection after
        // its grace time.
        fixtures::RawClient silent(port);
        QVERIFY(silent.waitConnected());

        UploadStream stream(port, code.toUtf8());
        // Twenty confirmations make sure the stream is running at full pace when the signal
        // arrives.
        QTRY_VERIFY_WITH_TIMEOUT(stream.confirmed.size() >= 20, 20000);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(service->processId()), signalNumber), 0);
        inHand.send(request.mid(request.size() / 2));
        QVERIFY(inHand.waitClosed());
        QCOMPARE(fixtures::parseResponse(inHand.received()).status, 201);

        // The 5-second bound covers the grace time given to the silent client.
        QTRY_VERIFY_WITH_TIMEOUT(service->state() == QProcess::NotRunning, 5000);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service->exitCode(), 0);
        QCOMPARE(service->readAllStandardOutput(), QByteArray());
        QCOMPARE(service->readAllStandardError(), QByteArray());
        QTRY_COMPARE(stream.open, 0);
        // Some connection got no answer, so new connections were refused or cut once the stop
        // began.
        QVERIFY(stream.ended);
        QCOMPARE(stream.unexpected, QList<int>());
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("receiver.lock"))));

        const QStringList stored =
            fixtures::querySql(QDir(data).filePath(QStringLiteral("products.sqlite3")),
                               QStringLiteral("SELECT group_concat("
                                              "capture_id) FROM captures"))
                .toString()
                .split(QLatin1Char(','));
        // The upload completed after the signal counts as confirmed too.
        for (const QString& id : stream.confirmed + QStringList{inHandId})
            QVERIFY2(stored.contains(id), qPrintable(id));
#endif
    }

    // A termination request while a package is imported (no event loop turns then)
    // cancels the import: nothing of it is kept, the lock goes, the program ends with the
    // import's status and its cancel message, and never listens.
    void terminationCancelsAnImport()
    {
#ifndef Q_OS_LINUX
        QSKIP("termination signals are POSIX; the open package is seen in /proc");
#else
        // Builds a package whose import takes long, starts the program with it, waits until the
        // program holds the package open, and sends SIGTERM. The import must end with status 4,
        // the cancel message, no captures stored and no lock.
        const QString data = newDataDirectory();
        // Enough products that importing them takes a while; the same detail in each.
        QList<tavolin::Capture> captures;
        // Each filler is 38 bytes, so a detail is about 1.14 MB and 100 of them hold about 114 MB
        // of text, every capture sharing the same detail.
        const QByteArray detail = paddedProduct("\"n\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],", 30000);
        for (int n = 0; n < 100; ++n) {
            tavolin::Capture capture = fixtures::capture(fixtures::newId());
            capture.product = detail;
            captures.append(capture);
        }
        const QString package = root.filePath(QStringLiteral("slow.zip"));
        fixtures::PackageBuilder::of(captures).write(package);

        Service service(new QProcess);
        service->setProcessEnvironment(environment());
        service->start(program, {QStringLiteral("--data"), data, QStringLiteral("--token-file"),
                                 tokenPath, QStringLiteral("--port"), QStringLiteral("0"),
                                 QStringLiteral("--import"), package});
        QVERIFY(service->waitForStarted());
        // The import runs while the program holds the package open.
        const auto packageOpen = [&] {
            // Each entry in /proc/<pid>/fd is a link to an open file; one pointing at the
            // package's canonical path shows the import is reading it.
            const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(service->processId()));
            for (const QFileInfo& descriptor :
                 descriptors.entryInfoList(QDir::AllEntries | QDir::System)) {
                if (descriptor.symLinkTarget() == QFileInfo(package).canonicalFilePath())
                    return true;
            }
            return false;
        };
        // Also stops waiting when the program has ended, so the next line can report that case
        // instead of timing out.
        QTRY_VERIFY_WITH_TIMEOUT(packageOpen() || service->state() == QProcess::NotRunning, 30000);
        QCOMPARE(service->state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(service->processId()), SIGTERM), 0);

        QVERIFY(service->waitForFinished(10000));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service->exitCode(), 4);
        QCOMPARE(service->readAllStandardOutput(), QByteArray());
        QCOMPARE(QString::fromUtf8(service->readAllStandardError()),
                 QStringLiteral("导入未完成，整批未写入：操作已取消\n"));
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("receiver.lock"))));
        QCOMPARE(fixtures::querySql(QDir(data).filePath(QStringLiteral("products.sqlite3")),
                                    QStringLiteral("SELECT count(*) FROM captures"))
                     .toInt(),
                 0);
#endif
    }

    // A termination request during --export-all, which turns no event loop, cancels the
    // backup: its folder is removed, the status says it did not complete, nothing is left.
    void terminationCancelsABackup()
    {
#ifndef Q_OS_LINUX
        QSKIP("termination signals are POSIX");
#else
        // Fills 1000 captures with large details, starts --export-all, waits for the first
        // progress line and sends SIGTERM. The backup must end with status 6 and its message,
        // leaving the parent folder empty.
        const QString data = newDataDirectory();
        {
            // Large details that deflate slowly, so that the backup is well under way when
            // the request comes and far from done.
            QDir().mkpath(data);
            tavolin::Store store(data);
            // 75000 pseudo-random bytes per capture become 100000 base64 characters, so about 100
            // MB in all that deflate slowly.
            QByteArray noise(75000, Qt::Uninitialized);
            // A fixed seed, so every run stores the same data.
            quint32 state = 12345;
            for (int i = 0; i < 1000; ++i) {
                for (char& byte : noise) {
                    state = state * 1103515245u + 12345u;
                    byte = char(state >> 24);
                }
                QJsonObject envelope = fixtures::envelope(
                    fixtures::newId(), QString::number(7000 + i % 53), 1700000000000 + i);
                QJsonObject detail = envelope.value(QStringLiteral("product")).toObject();
                detail.insert(QStringLiteral("pad"), QString::fromLatin1(noise.toBase64()));
                envelope.insert(QStringLiteral("product"), detail);
                store.accept(tavolin::Capture::fromEnvelope(envelope));
            }
        }
        const QString parent = root.filePath(QStringLiteral("backups-cancelled"));
        QVERIFY(QDir().mkpath(parent));

        Service service(new QProcess);
        service->setProcessEnvironment(environment());
        service->start(program,
                       {QStringLiteral("--data"), data, QStringLiteral("--export-all"), parent});
        QVERIFY(service->waitForStarted());
        // The first package is written: the backup is under way.
        QByteArray err;
        // Collects standard error until a progress line containing "1/" appears, the first package
        // line, or until the program has ended.
        QTRY_VERIFY_WITH_TIMEOUT((err += service->readAllStandardError()).contains("1/") ||
                                     service->state() == QProcess::NotRunning,
                                 60000);
        QCOMPARE(service->state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(service->processId()), SIGTERM), 0);

        QVERIFY(service->waitForFinished(10000));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service->exitCode(), 6);
        err += service->readAllStandardError();
        QVERIFY2(
            err.endsWith(QStringLiteral("备份未完成，没有留下备份文件夹：操作已取消\n").toUtf8()),
            err.constData());
        // The cancelled backup leaves nothing behind, not even its folder.
        QCOMPARE(folderEntries(parent), QStringList());
#endif
    }

    // One request or package record of any shape keeps the program's peak memory within
    // bounds, whichever parser takes it: many tiny values cost a parser far more than
    // their text.
    void hostileDetailsStayWithinMemory_data()
    {
        // Whether the detail arrives as an upload or inside an imported package, what is repeated,
        // and how many times.
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QByteArray>("filler");
        QTest::addColumn<int>("count");
        // The largest upload: 17.8 MB, almost all of it the same member over and over.
        QTest::newRow("upload of duplicate members") << true << QByteArray("\"\":0,") << 3560000;
        // "\"\":0," is 5 bytes: 3560000 repeats make 17.8 MB for the upload, and 3350000 make
        // 16.75 MB for the import.
        QTest::newRow("import of duplicate members") << false << QByteArray("\"\":0,") << 3350000;
        // "\"\":\"\"," is 6 bytes, so 2790000 repeats make about 16.74 MB.
        QTest::newRow("import of duplicate text members")
            << false << QByteArray("\"\":\"\",") << 2790000;
    }

    void hostileDetailsStayWithinMemory()
    {
#ifndef Q_OS_LINUX
        QSKIP("reads the peak memory from /proc");
#else
        if (sanitized)
            QSKIP("the sanitizer's own memory would swamp the figure");
        QFETCH(bool, upload);
        QFETCH(QByteArray, filler);
        QFETCH(int, count);
        const QString id = fixtures::newId();
        // Every member has the same empty name, so a parser that keeps each member pays for
        // millions of entries.
        const QByteArray product = paddedProduct(filler, count);
        QStringList arguments{QStringLiteral("--data"),       newDataDirectory(),
                              QStringLiteral("--token-file"), tokenPath,
                              QStringLiteral("--port"),       QStringLiteral("0")};
        // For an import the package is written first and passed with --import; the import runs
        // before listening, so it is done when startService returns.
        if (!upload) {
            tavolin::Capture capture = fixtures::capture(id);
            capture.product = product;
            const QString package = root.filePath(QStringLiteral("hostile.zip"));
            fixtures::PackageBuilder::of({capture}).write(package);
            arguments << QStringLiteral("--import") << package;
        }
        quint16 port = 0;
        auto service = startService(arguments, &port);
        QVERIFY(service);
        if (upload) {
            const QByteArray body = bodyWith(id, product);
            // Keeps the body within 17825792 bytes, the size of the largest upload named for these
            // rows.
            QVERIFY(body.size() <= 17825792);
            const fixtures::Response response =
                fixtures::exchange(port, fixtures::uploadRequest(code.toUtf8(), body), 60000);
            QCOMPARE(response.status, 201);
        }
        // VmHWM is the peak resident size since the process started, so it covers the parse even
        // after its memory is freed.
        const double peak = memoryMiB(service->processId(), "VmHWM");
        QVERIFY(peak > 0);
        qInfo("peak resident memory %.1f MiB", peak);
        QVERIFY2(peak < 250, qPrintable(QStringLiteral("peak %1 MiB").arg(peak)));
        // The service must still answer after the load.
        QCOMPARE(health(port, code), 200);
#endif
    }

    // A large upload leaves no parser's worth of memory behind.
    void memoryComesBackAfterALargeUpload()
    {
#ifndef Q_OS_LINUX
        QSKIP("reads the resident memory from /proc");
#else
        // Compares resident memory before and after one large upload; growth must stay under 25
        // MiB.
        if (sanitized)
            QSKIP("the sanitizer's own memory would swamp the figure");
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), newDataDirectory(),
                                     QStringLiteral("--token-file"), tokenPath,
                                     QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        // A first small upload, so that what any upload loads once is counted before.
        QCOMPARE(
            fixtures::exchange(port, fixtures::uploadRequest(
                                         code.toUtf8(), bodyWith(fixtures::newId(),
                                                                 paddedProduct("\"a\":0,", 100))))
                .status,
            201);
        // Measured after a first small upload of 100 members, so memory that any first upload
        // loads once is already in the figure.
        const double before = memoryMiB(service->processId(), "VmRSS");
        QVERIFY(before > 0);
        // 3.7 MiB of [0,0,...] inside the detail.
        QByteArray zeros = "\"zeros\":[0";
        // "\"zeros\":[0" plus ",0" until at least 3880000 bytes: close to 1.94 million array
        // elements.
        zeros.reserve(3900000);
        while (zeros.size() < 3880000)
            zeros.append(",0");
        zeros.append("],");
        // No filler and the zeros as the tail, so the array becomes the detail's first member.
        const fixtures::Response response = fixtures::exchange(
            port,
            fixtures::uploadRequest(code.toUtf8(),
                                    bodyWith(fixtures::newId(), paddedProduct({}, 0, zeros))),
            60000);
        QCOMPARE(response.status, 201);
        const double after = memoryMiB(service->processId(), "VmRSS");
        qInfo("resident memory %.1f MiB before, %.1f MiB after", before, after);
        QVERIFY2(after < before + 25,
                 qPrintable(QStringLiteral("%1 MiB before, %2 MiB after").arg(before).arg(after)));
#endif
    }

    // The code file looked at and the one opened can differ: one swapped for a named pipe
    // at any moment is refused at once, never waited on.
    // A backup of several packages, a line per package and a summary, restored into an
    // empty directory by one --import of its folder, row for row.
    void exportAllAndRestore()
    {
        // 450 captures are backed up; the backup must be one folder holding three packages,
        // reported by three progress lines and a summary on standard error. The folder is then
        // imported into an empty directory, which must pass an integrity check and hold the same
        // rows.
        const QString data = newDataDirectory();
        filledDataDirectory(data, 450);
        const QString parent = root.filePath(QStringLiteral("backups-restore"));
        QVERIFY(QDir().mkpath(parent));

        const Outcome backup =
            run({QStringLiteral("--data"), data, QStringLiteral("--export-all"), parent});
        QCOMPARE(backup.status, 0);
        QCOMPARE(backup.out, QByteArray());
        const QStringList folders = folderEntries(parent);
        QCOMPARE(folders.size(), 1);
        QVERIFY2(folders.first().startsWith(QStringLiteral("Tavolin-备份_")),
                 qPrintable(folders.first()));
        const QString folder = QDir(parent).filePath(folders.first());
        // Three package lines, the summary, and the empty text after the last newline make five
        // parts.
        const QStringList lines = QString::fromUtf8(backup.err).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        // Captures the package number of 3, the last digit of the file's sequence number, and the
        // running count of records.
        static const QRegularExpression packageLine(QStringLiteral(
            "^(\\d)/3 Tavolin-商品资料_\\d{8}_\\d{6}_00(\\d)\\.zip（记录 (\\d+)/450）$"));
        for (int i = 0; i < 3; ++i) {
            const QRegularExpressionMatch match = packageLine.match(lines.at(i));
            QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
            QCOMPARE(match.captured(1).toInt(), i + 1);
            QCOMPARE(match.captured(2).toInt(), i + 1);
            // 200 records per package: the counts read 200, 400 and then 450 for the last.
            QCOMPARE(match.captured(3).toInt(), std::min(450, 200 * (i + 1)));
        }
        // The summary names 450 records, 3 packages and the backup folder's full path.
        QCOMPARE(lines.at(3), QStringLiteral("备份完成：450 条记录，3 个资料包，保存在 ") + folder);
        QCOMPARE(lines.at(4), QString());
        QCOMPARE(folderEntries(folder).size(), 3);

        const QString restored = newDataDirectory();
        // One --import of the folder imports all three packages before listening; --quit-after
        // then ends the run with status 0.
        const Outcome restore =
            run({QStringLiteral("--data"), restored, QStringLiteral("--token-file"), tokenPath,
                 QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quit-after"),
                 QStringLiteral("100"), QStringLiteral("--import"), folder});
        QCOMPARE(restore.status, 0);
        QCOMPARE(restore.err, QByteArray());
        QCOMPARE(fixtures::querySql(QDir(restored).filePath(QStringLiteral("products.sqlite3")),
                                    QStringLiteral("PRAGMA integrity_check"))
                     .toString(),
                 QStringLiteral("ok"));
        // Checked to hold 450 rows, so the comparison cannot pass on two empty results.
        const QStringList original = portableRows(data);
        QCOMPARE(original.size(), 450);
        QCOMPARE(portableRows(restored), original);

        // A parent that is not there: the reason, status 6, nothing made.
        const Outcome missing = run({QStringLiteral("--data"), data, QStringLiteral("--export-all"),
                                     parent + QStringLiteral("/absent")});
        // A parent that does not exist gives status 6 and the message, and no folder is made
        // there.
        QCOMPARE(missing.status, 6);
        QCOMPARE(QString::fromUtf8(missing.err),
                 QStringLiteral("备份未完成，没有留下备份文件夹：备份位置不存在或不是文件夹\n"));
        QVERIFY(!QFileInfo::exists(parent + QStringLiteral("/absent")));
    }

    // --import several times and a folder: each package on its own, in order; one that fails
    // is named with its reason and stops neither the others nor is anything of it stored.
    void importSeveralPackages()
    {
        // Three captures with distinct goods numbers, spread over the packages below.
        const tavolin::Capture a = fixtures::capture(fixtures::newId(), QStringLiteral("7001"));
        const tavolin::Capture b = fixtures::capture(fixtures::newId(), QStringLiteral("7002"));
        const tavolin::Capture c = fixtures::capture(fixtures::newId(), QStringLiteral("7003"));
        const QString folder = root.filePath(QStringLiteral("several"));
        QVERIFY(QDir().mkpath(folder));
        // Inside the folder: a valid 2.zip with b, an invalid 1.ZIP, and notes.txt. The upper-case
        // name is taken as a package and fails; the text file is not taken.
        fixtures::PackageBuilder::of({b}).write(folder + QStringLiteral("/2.zip"));
        fixtures::writeFile(folder + QStringLiteral("/1.ZIP"), "not a package");
        fixtures::writeFile(folder + QStringLiteral("/notes.txt"), "not a package either");
        const QString first = root.filePath(QStringLiteral("first.zip"));
        fixtures::PackageBuilder::of({a}).write(first);
        const QString last = root.filePath(QStringLiteral("last.zip"));
        fixtures::PackageBuilder::of({a, c}).write(last);

        const QString data = newDataDirectory();
        // The packages are imported in order: first.zip (a new), then the folder with 1.ZIP
        // failing and 2.zip (b new), then last.zip (a already there, c new).
        const Outcome outcome =
            run({QStringLiteral("--data"), data, QStringLiteral("--token-file"), tokenPath,
                 QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--import"), first,
                 QStringLiteral("--import"), folder, QStringLiteral("--import"), last});
        // One failed package makes the whole run status 4, while the other packages stay imported.
        QCOMPARE(outcome.status, 4);
        QCOMPARE(outcome.out, QByteArray());
        // The failed package is named with its reason, and the summary counts 3 packages imported,
        // 3 new rows, 1 existing and 1 package not imported.
        QCOMPARE(QString::fromUtf8(outcome.err),
                 QStringLiteral("“1.ZIP”未导入，整包未写入：ZIP 格式或目录无效\n"
                                "导入结束：3 个资料包已导入，新增 3 条，已存在 1 条；1 "
                                "个未导入，其内容未写入\n"));
        QStringList stored = storedIds(data);
        stored.sort();
        QStringList expected{a.captureId, b.captureId, c.captureId};
        expected.sort();
        QCOMPARE(stored, expected);

        // A folder without packages is a failure of its own.
        const QString empty = root.filePath(QStringLiteral("no-packages"));
        // A folder with no package fails with status 4 and a message naming the folder.
        QVERIFY(QDir().mkpath(empty));
        const Outcome none =
            run({QStringLiteral("--data"), newDataDirectory(), QStringLiteral("--token-file"),
                 tokenPath, QStringLiteral("--port"), QStringLiteral("0"),
                 QStringLiteral("--import"), empty});
        QCOMPARE(none.status, 4);
        QCOMPARE(QString::fromUtf8(none.err),
                 QStringLiteral("“%1”里没有商品资料 ZIP\n").arg(empty));
    }

    // Beside a service taking uploads: the backup runs as a reader, the service keeps
    // taking them, and the backup holds every capture stored before it started and only
    // captures that are stored.
    void exportAllBesideARunningService()
    {
        // Runs --export-all against the data of a service taking uploads. The backup must hold
        // every capture stored before it started and only captures in the store, the service's
        // lock file must stay unchanged, and uploads must go on while the backup runs.
        const QString data = newDataDirectory();
        // 600 captures stored before the service starts.
        const QStringList earlier = filledDataDirectory(data, 600);
        const QString lockPath = QDir(data).filePath(QStringLiteral("receiver.lock"));
        quint16 port = 0;
        auto service = startService({QStringLiteral("--data"), data, QStringLiteral("--token-file"),
                                     tokenPath, QStringLiteral("--port"), QStringLiteral("0")},
                                    &port);
        QVERIFY(service);
        // Read now and compared after the backup, to show that the backup never rewrote the
        // service's lock.
        const QByteArray lock = fixtures::readFile(lockPath);
        UploadStream stream(port, code.toUtf8());
        // Twenty confirmations before the backup starts; `before` joins them with the earlier
        // captures as the ones the backup must hold.
        QTRY_VERIFY_WITH_TIMEOUT(stream.confirmed.size() >= 20, 20000);
        const QStringList before = earlier + stream.confirmed;

        const QString parent = root.filePath(QStringLiteral("backups-beside"));
        QVERIFY(QDir().mkpath(parent));
        QProcess backup;
        backup.setProcessEnvironment(environment());
        backup.start(program,
                     {QStringLiteral("--data"), data, QStringLiteral("--export-all"), parent});
        // Counted just after the backup starts; together with atEnd it shows uploads were
        // confirmed while the backup ran.
        const qsizetype atStart = stream.confirmed.size();
        QTRY_VERIFY_WITH_TIMEOUT(backup.state() == QProcess::NotRunning, 60000);
        const qsizetype atEnd = stream.confirmed.size();
        QCOMPARE(backup.exitStatus(), QProcess::NormalExit);
        QVERIFY2(backup.exitCode() == 0, backup.readAllStandardError().constData());
        // The service went on taking uploads while the backup ran.
        QTRY_VERIFY_WITH_TIMEOUT(stream.confirmed.size() > atEnd, 20000);
        QVERIFY2(atEnd > atStart, "no upload was taken while the backup ran");
        // The lock's content is unchanged, so the backup read the data beside the service without
        // taking its lock.
        QCOMPARE(fixtures::readFile(lockPath), lock);
        // Ends the service; the stream must then wind down to no open connections with no
        // unexpected answers.
        service.reset();
        QTRY_COMPARE(stream.open, 0);
        QCOMPARE(stream.unexpected, QList<int>());

        const QStringList folders = folderEntries(parent);
        QCOMPARE(folders.size(), 1);
        const QString restored = newDataDirectory();
        const Outcome restore =
            run({QStringLiteral("--data"), restored, QStringLiteral("--token-file"), tokenPath,
                 QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quit-after"),
                 QStringLiteral("100"), QStringLiteral("--import"),
                 QDir(parent).filePath(folders.first())});
        QCOMPARE(restore.status, 0);
        // Identifiers in the restored copy of the backup, and in the service's store after it
        // stopped.
        const QStringList backedUp = storedIds(restored);
        const QStringList stored = storedIds(data);
        for (const QString& id : before)
            QVERIFY2(backedUp.contains(id), qPrintable(id));
        for (const QString& id : backedUp)
            QVERIFY2(stored.contains(id), qPrintable(id));
    }

    void tokenFileSwappedForAPipe()
    {
#ifndef Q_OS_UNIX
        QSKIP("named pipes are POSIX");
#else
        const QString token = root.filePath(QStringLiteral("swapped-token.txt"));
        // Given the token path and the code for the whole test.
        fixtures::PipeSwap swap(token, code.toUtf8());
        // The data directory cannot be made, so a run that got the code ends right after.
        const QStringList arguments{QStringLiteral("--data"), tokenPath + QStringLiteral("/data"),
                                    QStringLiteral("--token-file"), token};
        // Runs that met the pipe and were refused with status 2.
        int refused = 0;
        // 40 short runs, each with a 5-second limit.
        for (int run = 0; run < 40; ++run) {
            const Outcome outcome = this->run(arguments, 5000);
            // Status -1 means the run hit the 5-second limit, which here means the program blocked
            // on the pipe.
            QVERIFY2(outcome.status != -1, "the program waited on a named pipe");
            // Status 2 must come with the usual token-file message.
            if (outcome.status == 2) {
                QCOMPARE(outcome.err, QByteArray("A connection token file is required\n"));
                ++refused;
            } else {
                // Otherwise the code was read, and the run ends with status 3 because the data
                // directory cannot be made under a regular file.
                QCOMPARE(outcome.status, 3);
            }
        }
        // At least one run must have met the pipe and refused it.
        QVERIFY(refused > 0);
#endif
    }
};

// Runs the tests with a QCoreApplication and no GUI; the event loop it provides drives the sockets
// of UploadStream and the QTRY waits.
QTEST_GUILESS_MAIN(ConsoleTest)
#include "tst_console.moc"
