/*
 * Tests the product's local-setup helpers: choosing and preparing the data directory, saving
 * settings durably, making tokens, filtering LAN addresses, building the connection URI and
 * drawing it as a QR symbol. On Linux the program defines its own fsync, which records every
 * directory synced while `recordingSyncs` is set. The durability test turns recording on, calls
 * the code under test, and reads and clears the list under `syncedLock`. `EnvironmentGuard` puts
 * back the variables that the directory tests point at temporary folders. `initTestCase` must run
 * first, because the organization and application names it sets decide where `QStandardPaths`
 * looks.
 */
#include "datadirectory.h"
#include "ownership.h"
#include "pairing.h"
#include "privatefiles.h"
#include "qrcode.h"
#include "qrdecode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <cerrno>

#ifdef Q_OS_LINUX
#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace product;

namespace {

// Every directory synced while `recordingSyncs` is set, in order, by the fsync below.
std::atomic<bool> recordingSyncs{false};
// Makes a directory's fsync fail with EINVAL, as on file systems that cannot sync one.
std::atomic<bool> directorySyncUnsupported{false};
// Guards `syncedDirectories`, because fsync may be called from any thread while the test reads and
// clears the list.
QMutex syncedLock;
QStringList syncedDirectories;

} // namespace

#ifdef Q_OS_LINUX
// Stands in for the C library's fsync in this program, and so for the code under test
// linked into it: it notes the directory a descriptor names, then syncs as usual.
extern "C" int fsync(int handle)
{
    using Sync = int (*)(int);
    // RTLD_NEXT finds the next fsync in symbol lookup order, the C library's. Being static, it is
    // looked up only once, on the first call.
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status;
    // Only directories are noted, and only while recording. A failed fstat or any other descriptor
    // goes straight to the real call.
    if (recordingSyncs.load() && ::fstat(handle, &status) == 0 && S_ISDIR(status.st_mode)) {
        char link[64];
        // The /proc link of a descriptor names the path that is open on it. 64 bytes hold the
        // prefix plus any int.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
        char target[PATH_MAX];
        // readlink does not add a terminating NUL, so the length it returns bounds the QByteArray
        // below.
        const ssize_t length = ::readlink(link, target, sizeof target);
        if (length > 0) {
            const QMutexLocker locker(&syncedLock);
            // Decoded with the local file-name encoding, so it compares equal to the QString paths
            // the test holds.
            syncedDirectories.append(QFile::decodeName(QByteArray(target, int(length))));
        }
        // The failure comes after the path is noted, so a sync that fails still shows up in the
        // record.
        if (directorySyncUnsupported.load()) {
            errno = EINVAL;
            return -1;
        }
    }
    // Every call not failed above ends here, recorded or not.
    return real(handle);
}
#endif

namespace {

// Expected error texts, compared exactly with `DataDirectory::error` in the rows below.
const QString othersDirectory = QStringLiteral("资料目录属于其他用户，已拒绝使用");
const QString exposedDirectory =
    QStringLiteral("资料目录对其他用户开放且含有其他文件，未更改权限，请改用专属目录");
const QString settingsNotRegular = QStringLiteral("设置文件 desktop.ini 不是普通文件");
const QString othersSettings = QStringLiteral("设置文件 desktop.ini 属于其他用户，已拒绝读取");
// Names the product itself keeps in the data directory. A directory holding only these may be made
// private.
const QStringList ownFiles{QStringLiteral("products.sqlite3"),
                           QStringLiteral("products.sqlite3-wal"),
                           QStringLiteral("products.sqlite3-shm"), QStringLiteral("desktop.ini"),
                           QStringLiteral("receiver.lock")};

// Takes hidden and system entries too (pipes, links), so a check that preparation neither adds nor
// removes anything also covers them.
QStringList entriesOf(const QString& directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System |
                                     QDir::Hidden);
}

// Text that does not parse, such as an empty string, gives a null QHostAddress. The
// unusable-addresses row relies on this.
InterfaceAddresses interface(bool up, bool loopBack, const QStringList& addresses)
{
    InterfaceAddresses entry;
    entry.up = up;
    entry.loopBack = loopBack;
    for (const QString& text : addresses)
        entry.addresses.append(QHostAddress(text));
    return entry;
}

// Restores an environment variable when the test function ends.
class EnvironmentGuard
{
public:
    // Records whether the variable was set apart from its value, since an empty value and an unset
    // variable are restored differently.
    explicit EnvironmentGuard(const char* name)
        : name(name)
        , wasSet(qEnvironmentVariableIsSet(name))
        , value(qgetenv(name))
    {}
    ~EnvironmentGuard()
    {
        if (wasSet)
            qputenv(name, value);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    bool wasSet;
    QByteArray value;
};

} // namespace

// Lets the list be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(QList<product::InterfaceAddresses>)

class ProductTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QStandardPaths builds AppLocalDataLocation from these two names, which gives the two-level
    // path checked in defaultDataDirectory.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tavolin"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavolin"));
    }

    // Each row says whether LOCALAPPDATA is set, which entries sit in the current and fixed
    // locations (a trailing '/' makes a folder), and whether the fixed one should win.
    void defaultDataDirectory_data()
    {
        QTest::addColumn<bool>("localAppData");
        QTest::addColumn<QStringList>("currentEntries");
        QTest::addColumn<QStringList>("fixedEntries");
        QTest::addColumn<bool>("expectFixed");

        const QString db = QStringLiteral("products.sqlite3");
        const QString ini = QStringLiteral("desktop.ini");
        QTest::newRow("nothing anywhere") << true << QStringList() << QStringList() << false;
        // The fixed location wins when it holds the database or the settings and the current one
        // has no database. Settings alone in the current location do not keep it.
        QTest::newRow("database only in fixed") << true << QStringList() << QStringList{db} << true;
        QTest::newRow("settings only in fixed")
            << true << QStringList() << QStringList{ini} << true;
        QTest::newRow("database in both")
            << true << QStringList{db} << QStringList{db, ini} << false;
        QTest::newRow("current holds only settings")
            << true << QStringList{ini} << QStringList{db} << true;
        // The database counts by name alone, even when it is a folder.
        QTest::newRow("database as a directory in fixed")
            << true << QStringList() << QStringList{db + QStringLiteral("/")} << true;
        // Other files alone do not make the fixed location win.
        QTest::newRow("other files in fixed")
            << true << QStringList() << QStringList{QStringLiteral("receiver.lock")} << false;
        // Without LOCALAPPDATA, the fixed location falls under XDG_DATA_HOME beside the current
        // one.
        QTest::newRow("no LOCALAPPDATA, nothing")
            << false << QStringList() << QStringList() << false;
        QTest::newRow("no LOCALAPPDATA, database in fixed")
            << false << QStringList() << QStringList{db} << true;
        QTest::newRow("no LOCALAPPDATA, database in both")
            << false << QStringList{db} << QStringList{db} << false;
    }

    void defaultDataDirectory()
    {
        QFETCH(bool, localAppData);
        QFETCH(QStringList, currentEntries);
        QFETCH(QStringList, fixedEntries);
        QFETCH(bool, expectFixed);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The guards come before any change, so each row ends with the caller's environment back
        // in place.
        EnvironmentGuard dataHome("XDG_DATA_HOME");
        EnvironmentGuard local("LOCALAPPDATA");
        const QString generic = root.filePath(QStringLiteral("generic"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(generic));
        // The base of the fixed location is the LOCALAPPDATA folder when set, otherwise the
        // generic data home.
        const QString base = localAppData ? root.filePath(QStringLiteral("local")) : generic;
        if (localAppData)
            qputenv("LOCALAPPDATA", QFile::encodeName(base));
        else
            qunsetenv("LOCALAPPDATA");

        const QString current =
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        // Confirms XDG_DATA_HOME took effect: with it set to <root>/generic, the current location
        // is <root>/generic followed by the two names.
        QCOMPARE(current, generic + QStringLiteral("/Tavolin/Tavolin"));
        const QString fixed = base + QStringLiteral("/Quenlow/Quenlow");

        // Entries ending in '/' become folders and all others empty files, so the entry counts
        // checked later match the row's lists.
        const auto place = [](const QString& directory, const QStringList& entries) {
            QVERIFY(QDir().mkpath(directory));
            for (const QString& entry : entries) {
                if (entry.endsWith(QLatin1Char('/'))) {
                    QVERIFY(QDir(directory).mkpath(entry));
                } else {
                    QFile file(QDir(directory).filePath(entry));
                    QVERIFY(file.open(QIODevice::WriteOnly));
                }
            }
        };
        place(current, currentEntries);
        place(fixed, fixedEntries);

        QCOMPARE(product::defaultDataDirectory(), expectFixed ? fixed : current);
        // Looking is all it does.
        QCOMPARE(QDir(current).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(),
                 currentEntries.size());
        QCOMPARE(QDir(fixed).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(),
                 fixedEntries.size());
    }

    // With nothing on disk, the current location is chosen and nothing at all, not even a parent
    // folder, is created under the temporary root.
    void defaultDataDirectoryNothingCreated()
    {
        QTemporaryDir root;
        EnvironmentGuard dataHome("XDG_DATA_HOME");
        EnvironmentGuard local("LOCALAPPDATA");
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("generic"))));
        qputenv("LOCALAPPDATA", QFile::encodeName(root.filePath(QStringLiteral("local"))));
        QCOMPARE(product::defaultDataDirectory(),
                 root.filePath(QStringLiteral("generic/Tavolin/Tavolin")));
        QVERIFY(QDir(root.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // Entry suffixes: '/' makes a folder, '|' a named pipe, '>' a link, '@' a file given to
    // another user. `othersDirectory` gives the whole directory away.
    void prepareDataDirectory_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("othersDirectory");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("modeAfter");

        // A directory holding only the product's own files is tightened to 0700, as is an empty
        // one open to all.
        QTest::newRow("left open by an older release")
            << ownFiles << 0755 << false << QString() << 0700;
        QTest::newRow("empty and open to all")
            << QStringList() << 0777 << false << QString() << 0700;
        QTest::newRow("private with files of the user's own")
            << QStringList{QStringLiteral("notes.txt"), QStringLiteral("backup/")} << 0700 << false
            << QString() << 0700;
        // Any other entry in a directory open to others stops the change: the mode stays and an
        // error is returned.
        QTest::newRow("open with another file")
            << QStringList{QStringLiteral("products.sqlite3"), QStringLiteral("notes.txt")} << 0755
            << false << exposedDirectory << 0755;
        QTest::newRow("open with a folder")
            << QStringList{QStringLiteral("backup/")} << 0750 << false << exposedDirectory << 0750;
        // A link counts as a foreign entry even under one of the product's names.
        QTest::newRow("open with a link by one of our names")
            << QStringList{QStringLiteral("desktop.ini>")} << 0711 << false << exposedDirectory
            << 0711;
        // The settings-file checks apply even in a private directory.
        QTest::newRow("desktop.ini is a named pipe") << QStringList{QStringLiteral("desktop.ini|")}
                                                     << 0700 << false << settingsNotRegular << 0700;
        QTest::newRow("desktop.ini is a folder") << QStringList{QStringLiteral("desktop.ini/")}
                                                 << 0700 << false << settingsNotRegular << 0700;
        QTest::newRow("desktop.ini is a link") << QStringList{QStringLiteral("desktop.ini>")}
                                               << 0700 << false << settingsNotRegular << 0700;
        // The rest give files away, which takes root.
        QTest::newRow("another user's private directory")
            << QStringList{QStringLiteral("desktop.ini")} << 0700 << true << othersDirectory
            << 0700;
        QTest::newRow("another user's directory open to all")
            << QStringList() << 0777 << true << othersDirectory << 0777;
        // The '@' suffix makes desktop.ini another user's file inside a private directory.
        QTest::newRow("another user's desktop.ini") << QStringList{QStringLiteral("desktop.ini@")}
                                                    << 0700 << false << othersSettings << 0700;
        QTest::newRow("open with our names in another user's files")
            << QStringList{QStringLiteral("products.sqlite3@")} << 0755 << false << exposedDirectory
            << 0755;
    }

    void prepareDataDirectory()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, mode);
        QFETCH(bool, othersDirectory);
        QFETCH(QString, error);
        QFETCH(int, modeAfter);
#ifndef Q_OS_UNIX
        // QSKIP ends the test function, so on other systems every row is reported as skipped.
        QSKIP("the checks are POSIX only");
#endif
        // Rows that give a file or the directory to another user need root and are skipped without
        // it.
        const bool givesAway =
            othersDirectory || std::any_of(entries.cbegin(), entries.cend(), [](const QString& e) {
                return e.endsWith(QLatin1Char('@'));
            });
        if (givesAway && !fixtures::canGiveAway())
            QSKIP("giving a file to another user takes root");

        QTemporaryDir root;
        const QString directory = root.filePath(QStringLiteral("data"));
        fixtures::makeDirectory(directory, mode, entries, othersDirectory);
        const QStringList before = entriesOf(directory);
        const QString ini = settingsPath(directory);
        // Taken before preparation so a failure can be shown to leave it unchanged. A negative
        // value means no settings file, as the check below assumes.
        const int iniMode = fixtures::modeOf(ini);

        QElapsedTimer clock;
        clock.start();
        const DataDirectory prepared = product::prepareDataDirectory(directory);
        // Preparation must finish within five seconds.
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(prepared.error, error);
        QCOMPARE(fixtures::modeOf(directory), modeAfter);
        QCOMPARE(entriesOf(directory), before);
        // On success the path comes back and an existing settings file is made 0600. On failure
        // the path is empty and the file keeps its mode.
        if (error.isEmpty()) {
            QCOMPARE(prepared.path, directory);
            if (iniMode >= 0)
                QCOMPARE(fixtures::modeOf(ini), 0600);
        } else {
            QCOMPARE(prepared.path, QString());
            QCOMPARE(fixtures::modeOf(ini), iniMode);
        }
    }

    // People move the data to another disk and leave a link behind: the link keeps
    // working, and everything afterwards goes to the directory it led to at the check.
    void linkedDataDirectory()
    {
#ifndef Q_OS_UNIX
        QSKIP("the checks are POSIX only");
#endif
        QTemporaryDir root;
        const QString target = root.filePath(QStringLiteral("disk/data"));
        fixtures::makeDirectory(target, 0700, {QStringLiteral("products.sqlite3")});
        const QString link = root.filePath(QStringLiteral("shared/data"));
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("shared"))));
        // On Unix this makes a symbolic link named `link` pointing at `target`.
        QVERIFY(QFile::link(target, link));
        const DataDirectory prepared = product::prepareDataDirectory(link);
        QCOMPARE(prepared.error, QString());
        // The canonical target is returned, so later work goes to the real directory even if the
        // link is changed afterwards.
        QCOMPARE(prepared.path, QFileInfo(target).canonicalFilePath());

        // A missing directory is made with its missing parents, owner-only.
        const QString fresh = root.filePath(QStringLiteral("new/nested/data"));
        // A new directory comes back under the path exactly as given.
        QCOMPARE(product::prepareDataDirectory(fresh).path, fresh);
        QCOMPARE(fixtures::modeOf(fresh), 0700);
        // Missing parents are made owner-only too, not only the last level.
        QCOMPARE(fixtures::modeOf(root.filePath(QStringLiteral("new"))), 0700);
        // An empty path cannot be created and yields the creation error.
        QCOMPARE(product::prepareDataDirectory(QString()).error,
                 QStringLiteral("无法创建资料目录"));
    }

    // A power cut must not take back a connection code already shown to a phone: the
    // settings class syncs the file it renames into place, but not the directory entry.
    void settingsSaveSyncsTheDirectory()
    {
#ifndef Q_OS_LINUX
        QSKIP("the syncs are seen through this program's own fsync on Linux");
#else
        QTemporaryDir root;
        // Prepared before recording starts, so preparation's own syncs are not in the record.
        const QString directory =
            product::prepareDataDirectory(root.filePath(QStringLiteral("data"))).path;
        QVERIFY(!directory.isEmpty());
        // Takes the record and clears it under the lock, so each check sees only the syncs since
        // the last call.
        const auto synced = [] {
            const QMutexLocker locker(&syncedLock);
            const QStringList taken = syncedDirectories;
            syncedDirectories.clear();
            return taken;
        };
        recordingSyncs = true;
        const QString code = product::connectionCode(directory);
        // Making the connection code saves settings once and syncs the data directory exactly
        // once.
        QCOMPARE(synced(), QStringList{directory});
        QCOMPARE(code.size(), 32);

        QSettings settings(settingsPath(directory), QSettings::IniFormat);
        settings.setValue(QStringLiteral("connection/port"), 9000);
        QVERIFY(product::saveSettings(settings));
        recordingSyncs = false;
        // Recording stops before the take, so the record holds only the one sync from saving.
        QCOMPARE(synced(), QStringList{directory});
        // Reads the value back from disk through a fresh QSettings to show the save reached the
        // file.
        QCOMPARE(QSettings(settingsPath(directory), QSettings::IniFormat)
                     .value(QStringLiteral("connection/port"))
                     .toInt(),
                 9000);

        // Where a directory cannot be synced at all, the saved file still counts as saved.
        QTemporaryDir other;
        // Prepared while recording is off, so its syncs stay out of the record below.
        const QString unsyncable =
            product::prepareDataDirectory(other.filePath(QStringLiteral("data"))).path;
        recordingSyncs = true;
        directorySyncUnsupported = true;
        const QString unsyncedCode = product::connectionCode(unsyncable);
        QSettings unsynced(settingsPath(unsyncable), QSettings::IniFormat);
        unsynced.setValue(QStringLiteral("connection/port"), 9001);
        const bool saved = product::saveSettings(unsynced);
        directorySyncUnsupported = false;
        recordingSyncs = false;
        // Both attempts are noted, one for the code and one for the save, though each failed with
        // EINVAL, and the save is still reported as done.
        QCOMPARE(synced(), (QStringList{unsyncable, unsyncable}));
        QCOMPARE(unsyncedCode.size(), 32);
        QVERIFY(saved);
#endif
    }

    void newTokenFormat()
    {
        // Exactly 32 lowercase hex digits, with nothing before or after.
        static const QRegularExpression format(QStringLiteral("^[0-9a-f]{32}$"));
        QSet<QString> seen;
        // Enough draws that many words are below 0x10000000 and need their padding.
        for (int i = 0; i < 500; ++i) {
            const QString token = newToken();
            QVERIFY2(format.match(token).hasMatch(), qPrintable(token));
            seen.insert(token);
        }
        // All 500 tokens differ.
        QCOMPARE(seen.size(), 500);
    }

    void lanAddresses_data()
    {
        QTest::addColumn<QList<InterfaceAddresses>>("interfaces");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("none") << QList<InterfaceAddresses>() << QStringList();
        QTest::newRow("sorted as text")
            << QList<InterfaceAddresses>{interface(true, false,
                                                   {QStringLiteral("192.168.1.3"),
                                                    QStringLiteral("10.0.0.8")}),
                                         interface(true, false, {QStringLiteral("192.168.1.20")})}
            << QStringList{QStringLiteral("10.0.0.8"), QStringLiteral("192.168.1.20"),
                           QStringLiteral("192.168.1.3")};
        // Down and loop-back interfaces are dropped whatever addresses they carry.
        QTest::newRow("down and loop-back interfaces")
            << QList<InterfaceAddresses>{interface(false, false, {QStringLiteral("10.1.1.1")}),
                                         interface(true, true, {QStringLiteral("10.2.2.2")}),
                                         interface(true, false, {QStringLiteral("10.3.3.3")})}
            << QStringList{QStringLiteral("10.3.3.3")};
        // Dropped: loop-back, IPv4 link-local, IPv6 global and link-local, IPv4-mapped IPv6 and
        // the null address. Only the plain IPv4 private address is kept.
        QTest::newRow("addresses that a phone cannot use")
            << QList<InterfaceAddresses>{interface(
                   true, false,
                   {QStringLiteral("127.0.0.2"), QStringLiteral("169.254.10.20"),
                    QStringLiteral("2001:db8::1"), QStringLiteral("fe80::1%eth0"),
                    QStringLiteral("::ffff:192.168.7.7"), QString(), QStringLiteral("172.16.0.5")})}
            << QStringList{QStringLiteral("172.16.0.5")};
        // The same address on two interfaces is listed once.
        QTest::newRow("same address on two interfaces")
            << QList<InterfaceAddresses>{interface(true, false, {QStringLiteral("192.168.0.9")}),
                                         interface(true, false, {QStringLiteral("192.168.0.9")})}
            << QStringList{QStringLiteral("192.168.0.9")};
        QTest::newRow("only unusable")
            << QList<InterfaceAddresses>{interface(true, false, {QStringLiteral("169.254.1.1")})}
            << QStringList();
    }

    void lanAddresses()
    {
        QFETCH(QList<InterfaceAddresses>, interfaces);
        QFETCH(QStringList, expected);
        QCOMPARE(product::lanAddresses(interfaces), expected);
    }

    // The machine's real addresses are unknown, so only their properties are checked. An empty
    // list passes.
    void machineLanAddresses()
    {
        const QStringList addresses = product::lanAddresses();
        QStringList sorted = addresses;
        sorted.sort(Qt::CaseSensitive);
        QCOMPARE(addresses, sorted);
        for (const QString& text : addresses) {
            const QHostAddress address(text);
            QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
            QVERIFY(!address.isLoopback());
            QVERIFY(!address.isLinkLocal());
        }
    }

    void connectionUri_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expected");

        // Token of lowercase hex with a run of zeros. Every character is unreserved, so it appears
        // unchanged.
        const QString code = QStringLiteral("0123456789abcdef00000000fedcba98");
        QTest::newRow("usual") << QStringLiteral("192.168.1.23") << quint16(8765) << code
                               << QStringLiteral("tavolin://connect?v=1&host=192.168.1.23&port=8765"
                                                 "&token=0123456789abcdef00000000fedcba98");
        QTest::newRow("largest port")
            << QStringLiteral("10.0.0.1") << quint16(65535) << QStringLiteral("A_b-C")
            << QStringLiteral("tavolin://connect?v=1&host=10.0.0.1&port=65535&token=A_b-C");
        // '&', '=', '+', space, '/', '#', '?' and '%' are percent-encoded, space as %20 rather
        // than '+', and é as its UTF-8 bytes %C3%A9.
        QTest::newRow("delimiters and non-ASCII are escaped")
            << QStringLiteral("a&b=c") << quint16(1) << QStringLiteral("x+y z/#?%é")
            << QStringLiteral("tavolin://connect?v=1&host=a%26b%3Dc&port=1"
                              "&token=x%2By%20z%2F%23%3F%25%C3%A9");
    }

    void connectionUri()
    {
        QFETCH(QString, host);
        QFETCH(quint16, port);
        QFETCH(QString, token);
        QFETCH(QString, expected);

        const QString uri = product::connectionUri(host, port, token);
        QCOMPARE(uri, expected);

        // A URL reader gets the four items back unchanged and in order.
        const QUrl url(uri, QUrl::StrictMode);
        QVERIFY(url.isValid());
        QCOMPARE(url.scheme(), QStringLiteral("tavolin"));
        QCOMPARE(url.host(), QStringLiteral("connect"));
        QCOMPARE(url.port(), -1);
        QVERIFY(url.path().isEmpty());
        // Fully decoded, so the escapes above must decode back to the original host and token.
        const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        const QList<QPair<QString, QString>> want{{QStringLiteral("v"), QStringLiteral("1")},
                                                  {QStringLiteral("host"), host},
                                                  {QStringLiteral("port"), QString::number(port)},
                                                  {QStringLiteral("token"), token}};
        QCOMPARE(items, want);
    }

    // 56 characters of fixed text, scheme, host, port and names, plus the 32-character token make
    // 88.
    void usualUriIs88Characters()
    {
        const QString uri = product::connectionUri(QStringLiteral("192.168.1.23"), 8765,
                                                   QString(32, QLatin1Char('c')));
        QCOMPARE(uri.size(), 88);
        // Version 6 at level M in byte mode.
        QCOMPARE(encodeQr(uri).size, 41);
    }

    void qrRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("pairing URI")
            << product::connectionUri(QStringLiteral("192.168.1.23"), 8765, newToken());
        // Longest dotted IPv4 host, largest port and a 128-character token.
        QTest::newRow("longest code") << product::connectionUri(
            QStringLiteral("255.255.255.255"), 65535, QString(128, QLatin1Char('Z')));
        QTest::newRow("short") << QStringLiteral("tavolin://connect?v=1");
    }

    void qrRoundTrip()
    {
        QFETCH(QString, text);
        // Fails rather than skips when zbarimg is missing.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
                 "zbarimg (zbar-tools) is needed to read the symbols back");

        const QrModules modules = encodeQr(text);
        // 21 is the width of the smallest symbol, version 1.
        QVERIFY(modules.size >= 21);
        QCOMPARE(modules.dark.size(), modules.size * modules.size);

        // The module matrix itself, with the quiet zone, read by a real reader.
        const int side = modules.size + 8;
        QVector<bool> dark(side * side, false);
        for (int y = 0; y < modules.size; ++y) {
            for (int x = 0; x < modules.size; ++x)
                dark[(y + 4) * side + x + 4] = modules.at(x, y);
        }
        QCOMPARE(qrdecode::decodeBitmap(side, side, dark), text);

        // The terminal drawing: one line per two module rows, every line as wide as the
        // symbol with its quiet zone, and readable as a light-on-dark terminal shows it.
        const QString drawing = terminalQr(modules);
        QVERIFY(drawing.endsWith(QLatin1Char('\n')));
        const QStringList lines = drawing.chopped(1).split(QLatin1Char('\n'));
        // Two module rows per line, rounded up: 49 rows give 25 lines, the last holding a single
        // row.
        QCOMPARE(lines.size(), (side + 1) / 2);
        for (const QString& line : lines)
            QCOMPARE(line.size(), side);
        // The first line is all quiet zone, light modules drawn as full blocks, so a terminal
        // showing light text on dark shows them light.
        QCOMPARE(lines.first(), QString(side, QChar(0x2588)));
        QCOMPARE(qrdecode::decodeTerminal(drawing), text);
    }

    // 8000 characters exceed every symbol's capacity. A size of 0 marks the failure, and the
    // drawing is then empty.
    void tooLongForAnySymbol()
    {
        const QrModules modules = encodeQr(QString(8000, QLatin1Char('x')));
        QCOMPARE(modules.size, 0);
        QVERIFY(terminalQr(modules).isEmpty());
    }
};

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(ProductTest)
#include "tst_product.moc"
