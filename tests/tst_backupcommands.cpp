/*
 * Drives the real main window through the library page's backup command and its multi-package
 * import, answering each modal dialog ahead of time with fixtures::answerNextDialog so that one
 * button click runs the whole flow unattended. init gives every test a fresh temporary folder,
 * waits until the service listens, and uploads five captures over HTTP, two of them versions of
 * the same goods. Tests read their results from the "feedback" label, from the client's busy flag
 * and progress signal, and from the folders left under a backups directory. cleanup destroys the
 * window before the temporary directory it writes into.
 */
#include "backupdialog.h"
#include "fixtures.h"
#include "httpclient.h"
#include "librarypage.h"
#include "mainwindow.h"
#include "receiverclient.h"
#include "servicepage.h"
#include "windowdriver.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <tavolin/receiver.h>

namespace {

QByteArray uploadBody(const QString& id, const QString& goods, qint64 capturedAt,
                      const QString& title)
{
    // Takes the fixture product for `goods` and renames it to `title`, so the search in the tests
    // can tell the uploads apart by name.
    QJsonObject detail = fixtures::product(goods);
    QJsonObject goodsObject = detail.value(QStringLiteral("goods")).toObject();
    goodsObject.insert(QStringLiteral("goods_name"), title);
    // QJsonObject::value hands back a copy of the nested object, so the renamed goods object has
    // to be inserted back for the new title to reach the detail.
    detail.insert(QStringLiteral("goods"), goodsObject);
    QJsonObject envelope = fixtures::envelope(id, goods, capturedAt);
    envelope.insert(QStringLiteral("product"), detail);
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

QStringList entries(const QString& directory)
{
    // Hidden entries count as well, so a leftover partial or hidden file still shows in the list;
    // a missing or empty directory gives an empty list.
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// The backup command of the library page and the import of several packages, through the
// real window.
class BackupCommandsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root;
    // Made anew in init with its data under root, which is why cleanup resets it before root.
    std::unique_ptr<MainWindow> window;

    void upload(const QString& goods, qint64 capturedAt, const QString& title)
    {
        // Posts one upload over a real socket to the service port with the page's current
        // connection code; only a 201 reply lets the setup go on.
        const fixtures::Response response = fixtures::exchange(
            window->servicePage()->flags().servicePort,
            fixtures::uploadRequest(window->servicePage()->connectionCode().toUtf8(),
                                    uploadBody(fixtures::newId(), goods, capturedAt, title)));
        QCOMPARE(response.status, 201);
    }

    LibraryPage* page() const { return window->libraryPage(); }
    // Looked up by object name on every call; each test reads its outcome from this label's text.
    QLabel* feedback() const { return window->findChild<QLabel*>(QStringLiteral("feedback")); }

    // Answers the folder dialog with `directory`.
    [[nodiscard]] static fixtures::DialogAnswer chooseFolder(const QString& directory)
    {
        // Sets both the directory and the file name field to `directory` before accepting, so the
        // dialog returns that folder. Callers keep the returned answer in a variable across the
        // click that opens the dialog.
        return fixtures::answerNextDialog<QFileDialog>([directory](QFileDialog* dialog) {
            dialog->setDirectory(directory);
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(directory);
            static_cast<QDialog*>(dialog)->accept();
        });
    }

private Q_SLOTS:
    void init()
    {
        // A new temporary root per test keeps one test's library and backups from reaching the
        // next.
        root = std::make_unique<QTemporaryDir>();
        DesktopEnvironment environment;
        // The address lookup is replaced by one fixed LAN address, so the window does not depend
        // on the machine's network.
        environment.lanAddresses = [] {
            return QStringList{QStringLiteral("192.168.1.23")};
        };
        window =
            std::make_unique<MainWindow>(root->filePath(QStringLiteral("data")), true, environment);
        window->show();
        // Uploads need the service port to be listening, so the setup waits for it before sending
        // anything.
        QTRY_VERIFY(window->servicePage()->flags().listening);
        // Three products with a cup in the title, one of them in two versions, and a dress.
        upload(QStringLiteral("3001"), 1700000000001, QStringLiteral("保温杯 A"));
        upload(QStringLiteral("3001"), 1700000000002, QStringLiteral("保温杯 A"));
        upload(QStringLiteral("3002"), 1700000000003, QStringLiteral("保温杯 B"));
        upload(QStringLiteral("3003"), 1700000000004, QStringLiteral("保温杯 C"));
        upload(QStringLiteral("3004"), 1700000000005, QStringLiteral("连衣裙"));
        // Five records under four goods ids: 3001 arrives twice, so the filtered count settles at
        // 4 rather than 5.
        QTRY_COMPARE(page()->filteredCount(), qint64(4));
    }

    void cleanup()
    {
        // The window goes first because it keeps its data inside root's directory.
        window.reset();
        root.reset();
    }

    // The dialog names both choices with their counts; the records the search and filter
    // show are backed up, the checks play no part and stay; progress is shown.
    void backupOfTheSearch()
    {
        // Only the three cup titles match; 3001 counts once since its older version is hidden,
        // which gives 3.
        page()->searchEdit()->setText(QStringLiteral("保温杯"));
        QTRY_COMPARE(page()->filteredCount(), qint64(3));
        // A checked row that must neither narrow nor widen the backup, and must still be checked
        // afterwards.
        page()->model()->item(0, 0)->setCheckState(Qt::Checked);
        const QString parent = root->filePath(QStringLiteral("backups"));
        QVERIFY(QDir().mkpath(parent));

        QStringList choices;
        QStringList progress;
        // Each progress signal records the label text at that moment, so the last entry is the
        // text shown by the final signal.
        connect(window->client(), &ReceiverClient::backupProgress, this,
                [&progress, this] { progress.append(feedback()->text()); });
        const auto choiceAnswer =
            fixtures::answerNextDialog<BackupDialog>([&](BackupDialog* dialog) {
                choices << dialog->everythingChoice()->text() << dialog->matchingChoice()->text();
                QVERIFY(dialog->everythingChoice()->isChecked());
                QVERIFY(dialog->matchingChoice()->isVisibleTo(dialog));
                dialog->matchingChoice()->setChecked(true);
                dialog->accept();
            });
        const auto folderAnswer = chooseFolder(parent);
        // The click opens the choice dialog first and the folder dialog second, which is the order
        // the two answers are prepared in.
        fixtures::buttonWithText(window.get(), QStringLiteral("备份全部资料…"))->click();
        // Everything counts all 5 records including both versions of 3001; the search choice
        // counts the 3 records the page shows.
        QCOMPARE(choices,
                 (QStringList{QStringLiteral("全部资料：5 条记录，含每件商品的所有版本"),
                              QStringLiteral("当前搜索和筛选（搜索“保温杯”、每件商品只看最新版本）"
                                             "：3 条记录")}));
        QTRY_VERIFY(
            feedback()->text().startsWith(QStringLiteral("备份完成：3 条记录，1 个资料包")));
        // Waiting for the client to become idle makes sure every progress signal has arrived
        // before the last one is read.
        QTRY_VERIFY(!window->client()->isBusy());
        QCOMPARE(progress.last(), QStringLiteral("正在备份：3 / 3 条记录，已完成 1 / 1 个资料包"));
        QCOMPARE(page()->model()->item(0, 0)->checkState(), Qt::Checked);
        // Three records fit in one package: one new backup folder that holds a single entry.
        const QStringList folders = entries(parent);
        QCOMPARE(folders.size(), 1);
        QCOMPARE(entries(QDir(parent).filePath(folders.first())).size(), 1);
    }

    // The dialog's choices draw a ring that shows on both themes, filled with the accent
    // and a white dot when chosen.
    void choicesShowInBothThemes_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("fill");
        // The fill is the colour expected inside an unchosen ring on that theme.
        QTest::newRow("dark") << false << "#1B2230";
        QTest::newRow("light") << true << "#FFFFFF";
    }

    void choicesShowInBothThemes()
    {
        QFETCH(bool, light);
        QFETCH(QString, fill);
        // The guard below clears the property and fetches the style again even when a comparison
        // fails, so later tests run with the default theme.
        qApp->setProperty("previewDark", !light);
        window->style();
        const auto restore = qScopeGuard([this] {
            qApp->setProperty("previewDark", QVariant());
            window->style();
        });
        // Counts as in the library: 3 records match the search and 5 are held in all.
        BackupDialog dialog(QStringLiteral("保温杯"), true, 3, 5, window.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // At the ring's centre, and between the centre and the ring.
        const auto colours = [](QRadioButton* choice) {
            QStyleOptionButton option;
            option.initFrom(choice);
            const QRect ring =
                choice->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, choice);
            const QImage image = choice->grab().toImage();
            const QPoint centre = ring.center();
            return QStringList{image.pixelColor(centre).name(QColor::HexRgb).toUpper(),
                               image.pixelColor(centre - QPoint(ring.width() / 4, 0))
                                   .name(QColor::HexRgb)
                                   .toUpper()};
        };
        // Chosen by default: a white dot at the centre with the accent colour around it.
        QCOMPARE(colours(dialog.everythingChoice()),
                 (QStringList{QStringLiteral("#FFFFFF"), QStringLiteral("#0066E6")}));
        // Unchosen: both pixels show the theme's fill.
        QCOMPARE(colours(dialog.matchingChoice()), (QStringList{fill, fill}));
    }

    // The backup reads beside the service: it completes while the service's own thread is
    // busy with something else, so uploads are never held up behind it.
    void backupBesideTheService()
    {
        const QString parent = root->filePath(QStringLiteral("backups"));
        QVERIFY(QDir().mkpath(parent));
        // Keeps the receiver's own worker thread occupied for the whole test, so the backup can
        // only finish if it reads outside that thread.
        fixtures::WorkerHold hold(window->client()->receiver());
        const auto choiceAnswer = fixtures::answerNextDialog<BackupDialog>(
            [](BackupDialog* dialog) { dialog->accept(); });
        const auto folderAnswer = chooseFolder(parent);
        fixtures::buttonWithText(window.get(), QStringLiteral("备份全部资料…"))->click();
        QTRY_VERIFY(
            feedback()->text().startsWith(QStringLiteral("备份完成：5 条记录，1 个资料包")));
        QTRY_VERIFY(!window->client()->isBusy());
        // Released only after the client is idle, so the backup above completed while the worker
        // was still held.
        hold.release();
    }

    // While a backup runs, its button cancels it after asking: the backup ends as
    // cancelled and leaves no folder, and the next one runs to the end.
    void cancelBackup()
    {
        // Copies of one stored capture under new identifiers: 2,005 records, 11 packages.
        const QString database = root->filePath(QStringLiteral("data/products.sqlite3"));
        // A recursive query counts i from 1 to 2000 and copies the stored 3004 capture once per i,
        // with an identifier built from i and captured_at moved on by i*10; for i = 7 that is 70
        // more. The 2000 copies plus the 5 uploads give 2005 records.
        QVERIFY(fixtures::runSql(
            database,
            {QStringLiteral(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                "INSERT INTO captures SELECT printf('00000000-0000-4000-8000-%012d',i),run_id,"
                "goods_id,title,captured_at+i*10,received_at,source,sha256,product,platform FROM "
                "n, (SELECT * FROM captures WHERE goods_id='3004')")}));
        const QString parent = root->filePath(QStringLiteral("backups"));
        QVERIFY(QDir().mkpath(parent));
        QPushButton* backupButton =
            fixtures::buttonWithText(window.get(), QStringLiteral("备份全部资料…"));

        QStringList questions;
        bool asked = false;
        // Handles only the first progress signal, since `asked` turns every later one away; at
        // that point the backup is running and its button has become the cancel button.
        const QMetaObject::Connection cancelOnProgress =
            connect(window->client(), &ReceiverClient::backupProgress, this, [&] {
                if (asked)
                    return;
                asked = true;
                QCOMPARE(backupButton->text(), QStringLiteral("取消备份…"));
                const auto answer =
                    fixtures::answerNextDialog<QMessageBox>([&questions](QMessageBox* box) {
                        questions << box->windowTitle() << box->text();
                        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
                        box->button(QMessageBox::Yes)->click();
                    });
                // Clicking the button while the backup runs opens the confirmation that the answer
                // above replies to.
                backupButton->click();
            });
        {
            // Inside the block, the answers belong to this first run only; the second run below
            // prepares its own.
            const auto choiceAnswer = fixtures::answerNextDialog<BackupDialog>(
                [](BackupDialog* dialog) { dialog->accept(); });
            const auto folderAnswer = chooseFolder(parent);
            backupButton->click();
            QTRY_VERIFY(!window->client()->isBusy());
        }
        // Without the disconnect, the handler would keep receiving the second run's progress
        // signals.
        disconnect(cancelOnProgress);
        QCOMPARE(questions,
                 (QStringList{QStringLiteral("取消备份？"),
                              QStringLiteral(
                                  "已写入的部分会被删除，不会留下备份文件夹；资料库不受影响。")}));
        QCOMPARE(feedback()->text(), QStringLiteral("备份未完成，没有留下备份文件夹：操作已取消"));
        // A cancelled run removes what it had written, so the backups folder is left empty.
        QCOMPARE(entries(parent), QStringList());
        QCOMPARE(backupButton->text(), QStringLiteral("备份全部资料…"));

        const auto choiceAnswer = fixtures::answerNextDialog<BackupDialog>(
            [](BackupDialog* dialog) { dialog->accept(); });
        const auto folderAnswer = chooseFolder(parent);
        backupButton->click();
        // 2005 records take much longer than the few-record runs, hence the 30 second timeout.
        QTRY_VERIFY_WITH_TIMEOUT(
            feedback()->text().startsWith(QStringLiteral("备份完成：2005 条记录，11 个资料包")),
            30000);
        QTRY_VERIFY(!window->client()->isBusy());
        QCOMPARE(entries(parent).size(), 1);
    }

    // Several packages chosen at once: each on its own; the result names the one that failed.
    void importSeveral()
    {
        const QString parent = root->filePath(QStringLiteral("backups"));
        QVERIFY(QDir().mkpath(parent));
        const auto choiceAnswer =
            fixtures::answerNextDialog<BackupDialog>([](BackupDialog* dialog) {
                // Without a search the page shows every record, so the dialog hides the matching
                // choice.
                QVERIFY(!dialog->matchingChoice()->isVisibleTo(dialog));
                dialog->accept();
            });
        const auto folderAnswer = chooseFolder(parent);
        // With latest-only turned off the page lists every version, both of 3001 included.
        page()->latestOnly()->setChecked(false);
        fixtures::buttonWithText(window.get(), QStringLiteral("备份全部资料…"))->click();
        QTRY_VERIFY(feedback()->text().startsWith(QStringLiteral("备份完成：5 条记录")));
        QTRY_VERIFY(!window->client()->isBusy());
        const QString folder = QDir(parent).filePath(entries(parent).first());
        // A file that is not a zip, placed beside the real package, so that one import fails while
        // the other succeeds.
        fixtures::writeFile(folder + QStringLiteral("/broken.zip"), "not a zip");

        const auto importAnswer = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            dialog->setDirectory(folder);
            // Each name in the folder is quoted and the names are joined by spaces, the form the
            // file name field takes for several files, for example "a.zip" "broken.zip".
            QStringList quoted;
            for (const QString& name : entries(folder))
                quoted << QLatin1Char('"') + name + QLatin1Char('"');
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                ->setText(quoted.join(QLatin1Char(' ')));
            static_cast<QDialog*>(dialog)->accept();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导入 ZIP"))->click();
        QMessageBox* result = nullptr;
        // The result box is found by object name once the import has ended.
        QTRY_VERIFY((result = window->findChild<QMessageBox*>(QStringLiteral("importResult"))));
        // The valid package brings in 0 new and 5 existing records because the library still holds
        // them; the broken one is named with its reason.
        QCOMPARE(result->text(),
                 QStringLiteral("已导入 1 个资料包：新增 0 条，已存在 5 条。\n\n1 "
                                "个资料包未导入，其内容没有写入资料库：\nbroken.zip：ZIP "
                                "格式或目录无效"));
        QTRY_COMPARE(feedback()->text(),
                     QStringLiteral("导入结束：1 个资料包已导入，新增 0 条，已存在 5 条；1 "
                                    "个未导入，其内容未写入"));
        // The red colour marks that at least one package was not imported.
        QCOMPARE(feedback()->styleSheet(), QStringLiteral("color:#EF4444"));
        result->accept();
    }
};

QTEST_MAIN(BackupCommandsTest)
#include "tst_backupcommands.moc"
