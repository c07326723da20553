#include "datadirectory.h"
#include "identity.h"
#include "localfiles.h"
#include "pairing.h"
#include "privatefiles.h"
#include "qrcode.h"
#include "termination.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>
#include <climits>
#include <cstdio>
#include <memory>
#include <tavolin/receiver.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

constexpr qint64 tokenFileLimit = 1024;
// How long a termination request lets the uploads in hand go on before they are cut off;
// the service manager waits far longer, a person at Ctrl+C not much.
constexpr int stopGraceMilliseconds = 3000;

void writeError(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void writeOutput(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Reads the connection code from a token file; false when the file is missing,
// unreadable, too large or not a regular file: reading a named pipe would wait for a
// writer for good. Reading stops one byte past the limit all the same. The code's format
// is the service's to judge.
bool readTokenFile(const QString& path, QString* token)
{
    QFile file;
    if (!tavolin::openRegularFile(file, path) || file.size() > tokenFileLimit)
        return false;
    const QByteArray bytes = file.read(tokenFileLimit + 1);
    if (bytes.size() > tokenFileLimit)
        return false;
    *token = QString::fromUtf8(bytes).trimmed();
    return true;
}

// What a person needs to pair a phone with the service on `bindAddress` and `port`.
QString pairingText(const QString& bindAddress, quint16 port, const QString& token)
{
    QString text = QStringLiteral("\n手机配对\n");
    const QHostAddress address(bindAddress);
    const bool everyAddress =
        bindAddress == QLatin1String("*") || address == QHostAddress(QHostAddress::AnyIPv4);
    QStringList hosts;
    QString problem;
    if (everyAddress) {
        hosts = product::lanAddresses();
        if (hosts.isEmpty())
            problem = QStringLiteral("未找到局域网 IPv4 地址，手机暂时无法连接；"
                                     "请连接局域网后重新启动。\n");
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
        hosts.append(address.toString());
    } else {
        problem =
            address.isLoopback()
                ? QStringLiteral("接收服务只监听本机回环地址 %1，手机无法连接。\n").arg(bindAddress)
                : QStringLiteral("接收服务只监听 IPv6 地址 %1，配对二维码只能携带 IPv4 地址。\n")
                      .arg(bindAddress);
        problem += QStringLiteral("要让手机连接，请用 --listen '*'（或 --listen 0.0.0.0）"
                                  "监听所有地址后重新启动。\n");
    }

    if (!hosts.isEmpty())
        text += QStringLiteral("局域网地址：%1\n").arg(hosts.join(QStringLiteral("、")));
    text += QStringLiteral("端口：%1\n连接码：%2\n").arg(port).arg(token);
    text += problem;
    if (!hosts.isEmpty()) {
        const QString drawing = product::terminalQr(
            product::encodeQr(product::connectionUri(hosts.first(), port, token)));
        text += QStringLiteral("在手机的电脑连接设置中扫描下面的二维码（%1:%2）：\n\n")
                    .arg(hosts.first())
                    .arg(port);
        text += drawing;
        text += QStringLiteral("\n二维码含连接码，请仅分享给需要配对的设备。\n");
        if (hosts.size() > 1)
            text += QStringLiteral("手机连不上时，可在手机上手动填写其他地址。\n");
    }
    return text;
}

// The desktop program's connection code of the data directory, made there when it has none.
bool readStoredCode(const QString& directory, QString* token)
{
    *token = product::connectionCode(directory);
    if (!token->isNull())
        return true;
    writeError(QStringLiteral("Cannot read or save the connection code in %1\n")
                   .arg(QDir::toNativeSeparators(product::settingsPath(directory))));
    return false;
}

// The packages that --import names, in order: a folder stands for its packages in name
// order. A folder that holds none is reported on standard error and counts as a failure.
QStringList importedPackages(const QStringList& values, bool* failed)
{
    QStringList packages;
    for (const QString& value : values) {
        if (!QFileInfo(value).isDir()) {
            packages.append(value);
            continue;
        }
        const QDir folder(value);
        const QStringList names =
            folder.entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
        if (names.isEmpty()) {
            writeError(
                QStringLiteral("“%1”里没有商品资料 ZIP\n").arg(QDir::toNativeSeparators(value)));
            *failed = true;
        }
        for (const QString& name : names)
            packages.append(folder.filePath(name));
    }
    return packages;
}

// --export-all: a backup of the whole library into a new folder inside `parent`, then the
// end of the program; it never serves and writes nothing in the data directory. Returns the
// exit status.
int exportAll(const QString& dataDirectory, const QString& parent)
{
    bool ready = false;
    bool failed = false;
    // A termination request (the service manager's stop, Ctrl+C) cancels the backup in the
    // handler itself, through the operations' own cancellation check, as no event loop turns
    // meanwhile; the backup then removes its folder. Made before the receiver, which must
    // close first.
    product::TerminationRequests terminationRequests(&tavolin::Receiver::cancelOperations);
    auto receiver = std::make_unique<tavolin::Receiver>();
    QObject::connect(receiver.get(), &tavolin::Receiver::readingReady, [&] { ready = true; });
    QObject::connect(receiver.get(), &tavolin::Receiver::notice,
                     [&](const QString& message, bool error) {
                         failed = failed || error;
                         writeError(message + QLatin1Char('\n'));
                     });
    QObject::connect(
        receiver.get(), &tavolin::Receiver::backupProgress,
        [](int records, int recordTotal, int packages, int packageTotal, const QString& package) {
            if (package.isEmpty())
                return;
            writeError(QStringLiteral("%1/%2 %3（记录 %4/%5）\n")
                           .arg(packages)
                           .arg(packageTotal)
                           .arg(package)
                           .arg(records)
                           .arg(recordTotal));
        });
    // Read only, whether or not a service holds the directory: its uploads go on meanwhile.
    receiver->initializeForReading(dataDirectory);
    if (!ready)
        return 3;
    receiver->exportAll(parent);
    return failed ? 6 : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
#ifdef Q_OS_WIN
    // Messages and the pairing drawing are written as UTF-8; make the console show them so.
    SetConsoleOutputCP(CP_UTF8);
#endif
    product::setApplicationIdentity();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Tavolin · 接收服务控制台（动态业务 DLL）\n\n"
        "Exit status: 0 done; 1 command line refused; 2 invalid port or connection code; "
        "3 data directory unusable; 4 an import failed (the other packages are stored); "
        "5 cannot listen; 6 the backup of --export-all failed or was cancelled (nothing of it "
        "is left). The reason is on standard error."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataOption(
        {QStringLiteral("d"), QStringLiteral("data")}, QStringLiteral("Private data directory"),
        QStringLiteral("directory"), product::defaultDataDirectory());
    const QCommandLineOption listenOption({QStringLiteral("l"), QStringLiteral("listen")},
                                          QStringLiteral("Bind IP address"),
                                          QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("TCP port; 0 chooses a free port"),
                                        QStringLiteral("port"), QStringLiteral("8765"));
    const QCommandLineOption tokenFileOption(
        QStringLiteral("token-file"), QStringLiteral("Read the connection code from this file"),
        QStringLiteral("file"));
    const QCommandLineOption importOption(
        QStringLiteral("import"),
        QStringLiteral("Import an Android ZIP before listening; may be given more than once, and "
                       "a folder stands for every ZIP in it, in name order"),
        QStringLiteral("zip"));
    const QCommandLineOption quitAfterOption(
        QStringLiteral("quit-after"), QStringLiteral("Exit after N milliseconds (test/diagnostic)"),
        QStringLiteral("milliseconds"), QStringLiteral("0"));
    const QCommandLineOption pairOption(
        QStringLiteral("pair"),
        QStringLiteral("Print the LAN addresses, the connection code and a pairing QR code on "
                       "standard error; without --token-file, use the desktop program's "
                       "connection code from the data directory"));
    const QCommandLineOption storedCodeOption(
        QStringLiteral("stored-code"),
        QStringLiteral("Without --token-file, use the desktop program's connection code from "
                       "the data directory, made there when it has none; nothing is printed "
                       "but the listening line"));
    const QCommandLineOption showPairingOption(
        QStringLiteral("show-pairing"),
        QStringLiteral("Print the LAN addresses, the port, the connection code and a pairing QR "
                       "code of the service on the data directory on standard output and exit "
                       "without serving; the code as with --stored-code, the port from --port, "
                       "the address from --listen (every address when not given)"));
    const QCommandLineOption exportAllOption(
        QStringLiteral("export-all"),
        QStringLiteral("Back up every record of the data directory, all versions, into a new "
                       "folder of product packages inside this directory and exit without "
                       "serving; works beside a service that holds the data directory"),
        QStringLiteral("directory"));
    parser.addOptions({dataOption, listenOption, portOption, tokenFileOption, importOption,
                       quitAfterOption, pairOption, storedCodeOption, showPairingOption,
                       exportAllOption});
    parser.process(app);

    if (parser.isSet(exportAllOption)) {
        if (parser.isSet(importOption)) {
            writeError(QStringLiteral("--export-all cannot be combined with --import\n"));
            return 1;
        }
        return exportAll(parser.value(dataOption), parser.value(exportAllOption));
    }

    bool portValid = false;
    const qlonglong portValue = parser.value(portOption).toLongLong(&portValid, 10);
    if (!portValid || portValue < 0 || portValue > 65535) {
        writeError(QStringLiteral("Invalid port\n"));
        return 2;
    }
    const auto port = quint16(portValue);

    const bool pair = parser.isSet(pairOption);
    const bool showPairing = parser.isSet(showPairingOption);
    const bool codeFromDesktop =
        (pair || showPairing || parser.isSet(storedCodeOption)) && !parser.isSet(tokenFileOption);
    QString token;
    if (!codeFromDesktop) {
        if (!readTokenFile(parser.value(tokenFileOption), &token)) {
            writeError(QStringLiteral("A connection token file is required\n"));
            return 2;
        }
    }

    bool ready = false;
    bool failed = false;
    bool listening = false;
    QString dataDirectory;
    quint16 listeningPort = 0;
    // Before anything is opened: a termination request then ends every stage in order.
    // No event loop turns during an import, so the request cancels it in the handler.
    product::TerminationRequests terminationRequests(&tavolin::Receiver::cancelOperations);
    // Declared after everything its handlers and the service use, so it goes first on
    // every way out: the service and the database close before the parser and the
    // application object.
    auto receiver = std::make_unique<tavolin::Receiver>();
    QObject::connect(receiver.get(), &tavolin::Receiver::ready, [&](const QString& directory) {
        ready = true;
        dataDirectory = directory;
    });
    QObject::connect(receiver.get(), &tavolin::Receiver::notice,
                     [&](const QString& message, bool error) {
                         if (!error)
                             return;
                         failed = true;
                         writeError(message + QLatin1Char('\n'));
                     });
    QObject::connect(receiver.get(), &tavolin::Receiver::listeningChanged,
                     [&](bool isListening, quint16 actualPort, const QString&) {
                         listening = isListening;
                         if (!isListening)
                             return;
                         listeningPort = actualPort;
                         writeOutput("{\"event\":\"listening\",\"port\":" +
                                     QByteArray::number(actualPort) + ",\"protocol\":1}\n");
                     });

    // Checked here as well as by the receiver: desktop.ini is read below, and the
    // receiver is given the checked path.
    const product::DataDirectory data = product::prepareDataDirectory(parser.value(dataOption));
    if (!data.error.isEmpty()) {
        writeError(data.error + QLatin1Char('\n'));
        return 3;
    }
    // The service may be running on the directory: the pairing details are read beside it,
    // without taking its lock.
    if (showPairing) {
        if (codeFromDesktop && !readStoredCode(data.path, &token))
            return 2;
        const QString bindAddress =
            parser.isSet(listenOption) ? parser.value(listenOption) : QStringLiteral("*");
        writeOutput(pairingText(bindAddress, port, token).toUtf8());
        return 0;
    }
    receiver->initialize(data.path);
    if (!ready)
        return 3;

    if (codeFromDesktop && !readStoredCode(dataDirectory, &token))
        return 2;

    if (parser.isSet(importOption)) {
        const QStringList values = parser.values(importOption);
        bool listingFailed = false;
        const QStringList packages = importedPackages(values, &listingFailed);
        // One package named as such keeps the single import's messages.
        if (values.size() == 1 && packages == values)
            receiver->importZip(packages.first());
        else if (!packages.isEmpty())
            receiver->importZips(packages);
        if (failed || listingFailed)
            return 4;
    }

    // Asked to end while starting up: nothing is served.
    if (terminationRequests.received())
        return 0;

    const QString bindAddress = parser.value(listenOption);
    receiver->start(bindAddress, port, token);
    if (!listening)
        return 5;
    if (pair)
        writeError(pairingText(bindAddress, listeningPort, token));

    bool quitAfterValid = false;
    const qlonglong quitAfter = parser.value(quitAfterOption).toLongLong(&quitAfterValid, 10);
    if (quitAfterValid && quitAfter > 0 && quitAfter <= INT_MAX)
        QTimer::singleShot(int(quitAfter), &app, &QCoreApplication::quit);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, receiver.get(),
                     &tavolin::Receiver::stop);

    // A termination request (the service manager's stop, Ctrl+C) stops taking uploads and
    // lets the ones in hand finish; the receiver then closes the store and the lock on the
    // way out. A second request does not wait any more.
    bool stopping = false;
    QObject::connect(&terminationRequests, &product::TerminationRequests::requested, receiver.get(),
                     [&] {
                         if (stopping) {
                             receiver->stop();
                             return;
                         }
                         stopping = true;
                         receiver->stopGracefully(stopGraceMilliseconds);
                     });
    QObject::connect(receiver.get(), &tavolin::Receiver::listeningChanged, &app,
                     [&](bool isListening) {
                         if (stopping && !isListening)
                             QCoreApplication::quit();
                     });

    return app.exec();
}
