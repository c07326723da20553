#include "checkcolumndelegate.h"
#include "fixtures.h"
#include "httpclient.h"
#include "librarypage.h"
#include "librarytexts.h"
#include "mainwindow.h"
#include "receiverclient.h"
#include "servicepage.h"
#include "windowdriver.h"
#include "workbenchpage.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <memory>
#include <tavolin/receiver.h>

namespace {

constexpr int captureIdRole = Qt::UserRole + 1;

QByteArray uploadBody(const QString& id, const QString& goods, qint64 capturedAt,
                      const QString& title)
{
    QJsonObject detail = fixtures::product(goods);
    QJsonObject goodsObject = detail.value(QStringLiteral("goods")).toObject();
    goodsObject.insert(QStringLiteral("goods_name"), title);
    detail.insert(QStringLiteral("goods"), goodsObject);
    QJsonObject envelope = fixtures::envelope(id, goods, capturedAt);
    envelope.insert(QStringLiteral("product"), detail);
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

} // namespace

class DesktopTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<MainWindow> window;

    // Uploads through the window's own service, as a phone would.
    void upload(const QString& id, const QString& goods, qint64 capturedAt,
                const QString& title = QStringLiteral("商品"))
    {
        const fixtures::Response response = fixtures::exchange(
            window->servicePage()->flags().servicePort,
            fixtures::uploadRequest(window->servicePage()->connectionCode().toUtf8(),
                                    uploadBody(id, goods, capturedAt, title)));
        QCOMPARE(response.status, 201);
    }

    // Uploads `count` products and waits until the table shows the first page of them.
    void fill(int count)
    {
        for (int i = 0; i < count; ++i)
            upload(fixtures::newId(), QString::number(200000 + i), 1700000000000 + i,
                   QStringLiteral("商品 %1").arg(i));
        QTRY_COMPARE(page()->filteredCount(), qint64(count));
    }

    LibraryPage* page() const { return window->libraryPage(); }
    QStandardItemModel* model() const { return page()->model(); }
    QLabel* feedback() const { return window->findChild<QLabel*>(QStringLiteral("feedback")); }
    QString idAt(int row) const { return model()->item(row, 0)->data(captureIdRole).toString(); }
    void check(int row) { model()->item(row, 0)->setCheckState(Qt::Checked); }

    // Runs `action` and waits until the next page reply has been drawn. Replies reach the
    // window before this connection, which was made after the window's own.
    bool rendered(const std::function<void()>& action)
    {
        int replies = 0;
        const QMetaObject::Connection connection =
            connect(window->client(), &ReceiverClient::pageReady, this, [&replies] { ++replies; });
        action();
        QElapsedTimer clock;
        clock.start();
        while (replies == 0 && clock.elapsed() < 5000)
            QTest::qWait(10);
        disconnect(connection);
        return replies > 0;
    }

private Q_SLOTS:
    void init()
    {
        root = std::make_unique<QTemporaryDir>();
        DesktopEnvironment environment;
        environment.lanAddresses = [] {
            return QStringList{QStringLiteral("192.168.1.23")};
        };
        // Preview mode: the service listens on loop-back on a port the system chose.
        window = std::make_unique<MainWindow>(root->path(), true, environment);
        window->show();
        QTRY_VERIFY(window->servicePage()->flags().listening);
    }

    void cleanup()
    {
        window.reset();
        root.reset();
    }

    void paging()
    {
        fill(101);
        QCOMPARE(model()->rowCount(), 100);
        QCOMPARE(page()->pageLabel()->text(), QStringLiteral("第 1 页 / 共 101 条"));
        QCOMPARE(page()->summaryLabel()->text(),
                 QStringLiteral("共 101 条记录 / 101 件商品 · 当前筛选 101 条；双击可看详情"));
        QCOMPARE(window->workbenchPage()->productCountLabel()->text(),
                 QStringLiteral("101 条提取记录"));
        QCOMPARE(window->workbenchPage()->productCountNoteLabel()->text(),
                 QStringLiteral("101 件商品 · 各版本完整保留"));
        QVERIFY(!page()->previousButton()->isEnabled());
        QVERIFY(page()->nextButton()->isEnabled());
        // Newest first.
        QCOMPARE(model()->item(0, 1)->text(), QStringLiteral("商品 100"));

        // A check survives a refresh of the same rows, and a page change: it is kept by
        // capture, and the page says how many are checked.
        check(1);
        const QString checkedId = idAt(1);
        QCOMPARE(page()->selectionLabel()->text(), QStringLiteral("已选 1 条"));
        QVERIFY(!page()->selectionLabel()->isHidden());
        QVERIFY(rendered([this] { page()->refresh(); }));
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Checked);
        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(page()->pageLabel()->text(), QStringLiteral("第 2 页 / 共 101 条"));
        QVERIFY(page()->previousButton()->isEnabled());
        QVERIFY(!page()->nextButton()->isEnabled());
        QCOMPARE(page()->selected(), QStringList{checkedId});
        QVERIFY(rendered([this] { page()->previousButton()->click(); }));
        QCOMPARE(idAt(1), checkedId);
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Checked);
        fixtures::buttonWithText(window.get(), QStringLiteral("取消选择"))->click();
        QVERIFY(page()->selectionLabel()->isHidden());

        // A search starts from the first page again, 180 ms after the last keystroke.
        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QVERIFY(rendered([this] {
            page()->searchEdit()->setText(QStringLiteral("商品 "));
            QTest::keyClicks(page()->searchEdit(), QStringLiteral("10"));
        }));
        QCOMPARE(page()->shownOffset(), 0);
        QCOMPARE(page()->filteredCount(), qint64(2)); // 商品 10 and 商品 100
        QVERIFY(!page()->nextButton()->isEnabled());

        // Removing every row of a last page leaves it empty at the same offset.
        page()->searchEdit()->clear();
        QTRY_COMPARE(page()->filteredCount(), qint64(101));
        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        check(0);
        const auto answer1 = fixtures::answerNextDialog<QMessageBox>([](QMessageBox* box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("删除所选提取版本？"));
            QCOMPARE(box->text(),
                     QStringLiteral("将删除 1 条本地提取记录，其他版本保留。此操作不可撤销。"));
            box->button(QMessageBox::Yes)->click();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QTRY_COMPARE(feedback()->text(), QStringLiteral("所选本地版本已删除"));
        QTRY_COMPARE(page()->filteredCount(), qint64(100));
        QCOMPARE(model()->rowCount(), 0);
        QCOMPARE(page()->shownOffset(), 100);
        QVERIFY(page()->previousButton()->isEnabled());
        QVERIFY(!window->client()->isBusy());
    }

    void rowsAndSelection()
    {
        const QString first = fixtures::newId();
        upload(first, QStringLiteral("300001"), 1700000000000, QString());
        upload(fixtures::newId(), QStringLiteral("300002"), 1700000001000,
               QStringLiteral("<b>粗体</b> & 100%"));
        upload(fixtures::newId(), QStringLiteral("300003"), 1700000002000);
        QTRY_COMPARE(model()->rowCount(), 3);
        QCOMPARE(model()->item(2, 1)->text(), QStringLiteral("未命名商品"));
        QCOMPARE(model()->item(2, 1)->toolTip(), QStringLiteral("<qt>未命名商品</qt>"));
        QCOMPARE(model()->item(1, 1)->toolTip(),
                 QStringLiteral("<qt>&lt;b&gt;粗体&lt;/b&gt; &amp; 100%</qt>"));
        QCOMPARE(model()->item(0, 2)->text(), QStringLiteral("拼多多"));
        QCOMPARE(model()->item(0, 3)->text(), QStringLiteral("300003"));
        QCOMPARE(model()->item(0, 4)->text(), desktop::captureTime(1700000002000));
        QCOMPARE(model()->item(0, 5)->text(), QStringLiteral("1"));
        QCOMPARE(model()->horizontalHeaderItem(6)->text(), QStringLiteral("来源"));

        // Checked rows win over highlighted ones; highlighted count only alone.
        page()->table()->selectRow(0);
        QCOMPARE(page()->selected(), QStringList{idAt(0)});
        check(1);
        check(2);
        QCOMPARE(page()->selected(), (QStringList{idAt(1), idAt(2)}));

        // A double click opens the row clicked, also while other rows are checked.
        QString shown;
        const auto answer2 = fixtures::answerNextDialog<QDialog>([&shown](QDialog* dialog) {
            shown = dialog->findChild<QTextEdit*>(QStringLiteral("detailOverview"))->toPlainText();
            dialog->reject();
        });
        const QRect cell = page()->table()->visualRect(model()->index(0, 3));
        QTest::mouseClick(page()->table()->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(page()->table()->viewport(), Qt::LeftButton, {}, cell.center());
        QTRY_VERIFY(!shown.isEmpty());
        QVERIFY2(shown.startsWith(QStringLiteral("商品名称：商品\n商品编号：300003\n")),
                 qPrintable(shown));
        // "查看所选详情" opens the first checked one.
        shown.clear();
        const auto answerChecked = fixtures::answerNextDialog<QDialog>([&shown](QDialog* dialog) {
            shown = dialog->findChild<QTextEdit*>(QStringLiteral("detailOverview"))->toPlainText();
            dialog->reject();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("查看所选详情"))->click();
        QTRY_VERIFY(!shown.isEmpty());
        QVERIFY2(
            shown.startsWith(QStringLiteral("商品名称：<b>粗体</b> & 100%\n商品编号：300002\n")),
            qPrintable(shown));

        // "选择本页" and "取消选择"; nothing chosen then opens nothing.
        fixtures::buttonWithText(window.get(), QStringLiteral("选择本页"))->click();
        QCOMPARE(page()->selected().size(), 3);
        fixtures::buttonWithText(window.get(), QStringLiteral("取消选择"))->click();
        QVERIFY(page()->selected().isEmpty());
        QSignalSpy details(window->client(), &ReceiverClient::detailReady);
        fixtures::buttonWithText(window.get(), QStringLiteral("查看所选详情"))->click();
        QTest::qWait(100);
        QCOMPARE(details.count(), 0);

        // The check cell toggles on a left release anywhere in it, not on a right one.
        const QRect box = page()->table()->visualRect(model()->index(1, 0));
        const QPoint corner = box.topLeft() + QPoint(3, 3);
        QTest::mouseClick(page()->table()->viewport(), Qt::RightButton, {}, corner);
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Unchecked);
        QTest::mouseClick(page()->table()->viewport(), Qt::LeftButton, {}, corner);
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Checked);
        QTest::mouseClick(page()->table()->viewport(), Qt::LeftButton, {}, box.center());
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Unchecked);
    }

    void checkColours_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<QString>("border");
        QTest::newRow("dark") << false << false << false << "#1B2230"
                              << "#B5C5DA";
        QTest::newRow("dark checked") << false << true << false << "#0066E6"
                                      << "#B5C5DA";
        QTest::newRow("dark selected") << false << false << true << "#1B2230"
                                       << "#FFFFFF";
        QTest::newRow("dark checked selected") << false << true << true << "#1252AF"
                                               << "#FFFFFF";
        QTest::newRow("light") << true << false << false << "#FFFFFF"
                               << "#64748B";
        QTest::newRow("light checked") << true << true << false << "#0066E6"
                                       << "#64748B";
        QTest::newRow("light checked selected") << true << true << true << "#1252AF"
                                                << "#FFFFFF";
    }

    void checkColours()
    {
        QFETCH(bool, light);
        QFETCH(bool, checked);
        QFETCH(bool, selected);
        QFETCH(QString, fill);
        QFETCH(QString, border);
        upload(fixtures::newId(), QStringLiteral("400001"), 1700000000000);
        QTRY_COMPARE(model()->rowCount(), 1);
        qApp->setProperty("previewDark", !light);
        window->style();
        model()->item(0, 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);

        // One cell of 64 × 48 as the table draws it.
        QStyleOptionViewItem option;
        option.initFrom(page()->table()->viewport());
        option.widget = page()->table();
        option.rect = QRect(0, 0, 64, 48);
        option.palette = QApplication::palette();
        option.state =
            QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
        QImage cell(64, 48, QImage::Format_RGB32);
        cell.fill(Qt::black);
        QPainter painter(&cell);
        page()->table()->itemDelegateForColumn(0)->paint(&painter, option, model()->index(0, 0));
        painter.end();
        qApp->setProperty("previewDark", QVariant());

        // An 18-pixel box around the centre (32, 24): edges at 23 and 41, pen 2 wide.
        QCOMPARE(cell.pixelColor(27, 19).name(QColor::HexRgb).toUpper(), fill);
        QCOMPARE(cell.pixelColor(22, 24).name(QColor::HexRgb).toUpper(), border);
        // The mark's corner is drawn white; the pen is antialiased, so look around it.
        bool white = false;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx)
                white = white || cell.pixelColor(int(23 + 0.43 * 18) + dx,
                                                 int(15 + 0.72 * 18) + dy) == QColor(Qt::white);
        }
        if (checked)
            QVERIFY(white);
    }

    // The filter's check box draws its own box, which stays visible on the dark window.
    void filterBoxIsVisible()
    {
        page()->latestOnly()->setChecked(false);
        const QImage image = page()->latestOnly()->grab().toImage();
        bool border = false;
        for (int y = 0; y < image.height() && !border; ++y) {
            for (int x = 0; x < 30 && x < image.width(); ++x)
                border = border || image.pixelColor(x, y) == QColor(QLatin1String("#B5C5DA"));
        }
        QVERIFY(border);
    }

    void detailDialog()
    {
        const QString id = fixtures::newId();
        upload(fixtures::newId(), QStringLiteral("777001"), 1700000000000,
               QStringLiteral("旧版 %2 %3 %5"));
        upload(fixtures::newId(), QStringLiteral("888001"), 1700000000500);
        upload(id, QStringLiteral("777001"), 1700000001000, QStringLiteral("新版 %2 %3 %5"));
        QTRY_COMPARE(model()->rowCount(), 2); // latest only
        QCOMPARE(model()->item(0, 5)->text(), QStringLiteral("2"));

        QString heading;
        QString subheading;
        QString overview;
        QStringList tabs;
        QSignalSpy pages(window->client(), &ReceiverClient::pageReady);
        qsizetype pagesBefore = -1;
        const auto answer3 = fixtures::answerNextDialog<QDialog>([&](QDialog* dialog) {
            heading = dialog->findChild<QLabel*>(QStringLiteral("section"))->text();
            subheading = dialog->findChild<QLabel*>(QStringLiteral("muted"))->text();
            overview =
                dialog->findChild<QTextEdit*>(QStringLiteral("detailOverview"))->toPlainText();
            auto* tabWidget = dialog->findChild<QTabWidget*>();
            for (int i = 0; i < tabWidget->count(); ++i)
                tabs.append(tabWidget->tabText(i));
            QCOMPARE(dialog->windowTitle(), QStringLiteral("商品详情"));
            pagesBefore = pages.size();
            fixtures::buttonWithText(dialog, QStringLiteral("查看这件商品的所有版本"))->click();
        });
        page()->table()->selectRow(0);
        fixtures::buttonWithText(window.get(), QStringLiteral("查看所选详情"))->click();
        QTRY_VERIFY(!heading.isEmpty());
        QCOMPARE(heading, QStringLiteral("新版 %2 %3 %5"));
        QCOMPARE(subheading,
                 QStringLiteral("商品 777001 · 提取于 ") + desktop::captureTime(1700000001000));
        // Placeholders in a title stay as they are stored.
        QCOMPARE(overview,
                 QStringLiteral(
                     "商品名称：新版 %2 %3 %5\n商品编号：777001\n规格记录：1 条\n提取来源：手机同步"
                     "\n\n商品描述\n详情未提供文本描述\n\n价格及活动字段保留在完整详情中，"
                     "按提取时的原始数据展示。"));
        QCOMPARE(tabs, (QStringList{QStringLiteral("商品概览"), QStringLiteral("完整字段预览")}));

        // All versions: filter off, the product number searched, the library shown.
        QCOMPARE(window->findChild<QStackedWidget*>(QStringLiteral("pages"))->currentIndex(), 1);
        QVERIFY(!page()->latestOnly()->isChecked());
        QCOMPARE(page()->searchEdit()->text(), QStringLiteral("777001"));
        // The box's clear button came with the text: one click leads back.
        auto* clear = page()->searchEdit()->findChild<QToolButton*>();
        QVERIFY(clear);
        QTRY_VERIFY(clear->isVisible());
        QTRY_COMPARE(page()->filteredCount(), qint64(2));
        QTRY_COMPARE(model()->rowCount(), 2);
        // The page before the search also had two rows: wait for the searched one.
        QTRY_COMPARE(model()->item(0, 3)->text(), QStringLiteral("777001"));
        QTRY_COMPARE(model()->item(1, 3)->text(), QStringLiteral("777001"));
        // One query for both changes: no page of the old search in between.
        QTest::qWait(400);
        QCOMPARE(pages.size() - pagesBefore, 1);
        const QJsonObject request = pages.at(pagesBefore).at(1).toJsonObject();
        QCOMPARE(request.value(QLatin1String("search")).toString(), QStringLiteral("777001"));
        QCOMPARE(request.value(QLatin1String("latest")).toBool(true), false);
    }

    void detailTexts_data()
    {
        QTest::addColumn<QJsonObject>("product");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("skus");
        QTest::newRow("no sku, no description") << QJsonObject{} << "详情未提供文本描述" << 0;
        QTest::newRow("number as description")
            << QJsonObject{{QStringLiteral("goods"),
                            QJsonObject{{QStringLiteral("goods_desc"), 5}}},
                           {QStringLiteral("sku"), QJsonObject{}}}
            << "详情未提供文本描述" << 0;
        QTest::newRow("empty description")
            << QJsonObject{{QStringLiteral("goods"),
                            QJsonObject{{QStringLiteral("goods_desc"), QString()}}},
                           {QStringLiteral("sku"), QJsonArray{1, 2, 3}}}
            << "" << 3;
    }

    void detailTexts()
    {
        QFETCH(QJsonObject, product);
        QFETCH(QString, description);
        QFETCH(int, skus);
        const QString overview = desktop::detailOverview({{QStringLiteral("product"), product}});
        QVERIFY(overview.contains(QStringLiteral("规格记录：%1 条\n").arg(skus)));
        QVERIFY(overview.contains(QStringLiteral("\n\n商品描述\n") + description +
                                  QStringLiteral("\n\n价格")));
    }

    // The preview holds 262,144 bytes of indented JSON at most; a character cut there
    // decodes as a replacement character.
    void previewCut()
    {
        const auto sized = [](qsizetype bytes, QChar fillCharacter) {
            QJsonObject product{{QStringLiteral("a"), QString()}};
            const qsizetype base = QJsonDocument(product).toJson(QJsonDocument::Indented).size();
            const qsizetype width = QString(fillCharacter).toUtf8().size();
            product.insert(QStringLiteral("a"), QString((bytes - base) / width, fillCharacter));
            return product;
        };
        const QString note = QStringLiteral("\n…预览已截断，ZIP 导出包含完整详情。");
        const QJsonObject exact = sized(desktop::previewLimit, QLatin1Char('x'));
        QCOMPARE(QJsonDocument(exact).toJson(QJsonDocument::Indented).size(),
                 desktop::previewLimit);
        QCOMPARE(desktop::detailPreview(exact),
                 QString::fromUtf8(QJsonDocument(exact).toJson(QJsonDocument::Indented)));

        const QJsonObject over = sized(desktop::previewLimit + 1, QLatin1Char('x'));
        const QString cut = desktop::detailPreview(over);
        QVERIFY(cut.endsWith(note));
        QCOMPARE(cut.chopped(note.size()).toUtf8(),
                 QJsonDocument(over).toJson(QJsonDocument::Indented).left(desktop::previewLimit));

        // "é" is two bytes; with an odd prefix one of them lands on the limit.
        const QJsonObject wide = sized(desktop::previewLimit + 41, QChar(0xE9));
        const QByteArray json = QJsonDocument(wide).toJson(QJsonDocument::Indented);
        const bool split = (json.at(desktop::previewLimit - 1) & 0xC0) == 0xC0;
        const QString wideCut = desktop::detailPreview(wide);
        QVERIFY(wideCut.endsWith(note));
        QCOMPARE(wideCut.chopped(note.size()).endsWith(QChar(0xFFFD)), split);
        QVERIFY(split || (json.at(desktop::previewLimit) & 0xC0) != 0x80);
    }

    void exportImportRemove()
    {
        fill(3);
        check(0);
        check(2);
        const QStringList chosen{idAt(0), idAt(2)};
        const QString target = root->filePath(QStringLiteral("out/chosen"));
        QDir().mkpath(root->filePath(QStringLiteral("out")));

        // Cancelling the save dialog leaves no trace.
        window->showNotice(QStringLiteral("before"), false);
        const auto answer4 =
            fixtures::answerNextDialog<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
        QCOMPARE(feedback()->text(), QStringLiteral("before"));
        QVERIFY(!window->client()->isBusy());

        QString suggested;
        QStringList progress;
        connect(window->client(), &ReceiverClient::operationProgress, this,
                // After the window's own connection: the text it has just shown.
                [&progress, this] { progress.append(feedback()->text()); });
        const auto answer5 = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            suggested = dialog->selectedFiles().value(0);
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
            static_cast<QDialog*>(dialog)->accept();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
        QVERIFY(QFileInfo(suggested).fileName().startsWith(QStringLiteral("Tavolin-商品资料_")));
        QTRY_COMPARE(feedback()->text(), QStringLiteral("商品资料 ZIP 已导出"));
        QVERIFY(!window->client()->isBusy());
        // Exported, the records are no longer checked.
        QVERIFY(page()->checkedRecords().isEmpty());
        QCOMPARE(model()->item(0, 0)->checkState(), Qt::Unchecked);
        check(0);
        check(2);
        QCOMPARE(progress, (QStringList{QStringLiteral("导出商品资料：1 / 2"),
                                        QStringLiteral("导出商品资料：2 / 2")}));
        QVERIFY2(
            QFileInfo::exists(target + QStringLiteral(".zip")),
            qPrintable(
                QDir(root->filePath(QStringLiteral("out"))).entryList().join(QLatin1Char(' '))));
        QCOMPARE(QProcess::execute(QStringLiteral("unzip"),
                                   {QStringLiteral("-tqq"), target + QStringLiteral(".zip")}),
                 0);

        // Removal: No, the default, sends nothing; Yes removes the checked rows.
        const auto answer6 = fixtures::answerNextDialog<QMessageBox>([](QMessageBox* box) {
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
            box->button(QMessageBox::No)->click();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QVERIFY(!window->client()->isBusy());
        QCOMPARE(feedback()->text(), QStringLiteral("商品资料 ZIP 已导出"));
        const auto answer7 = fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QVERIFY(window->client()->isBusy());
        QTRY_COMPARE(feedback()->text(), QStringLiteral("所选本地版本已删除"));
        QTRY_COMPARE(page()->filteredCount(), qint64(1));

        // Import brings them back; an import of a broken file changes nothing.
        QString title;
        const auto answer8 = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                ->setText(target + QStringLiteral(".zip"));
            static_cast<QDialog*>(dialog)->accept();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导入 ZIP"))->click();
        QCOMPARE(title, QStringLiteral("导入手机商品资料"));
        QCOMPARE(feedback()->text(), QStringLiteral("正在校验商品资料包…"));
        QTRY_COMPARE(feedback()->text(), QStringLiteral("导入完成：新增 2 条，已存在 0 条"));
        QTRY_COMPARE(page()->filteredCount(), qint64(3));

        const QString broken = root->filePath(QStringLiteral("out/broken.zip"));
        fixtures::writeFile(broken, "not a zip at all");
        const auto answer9 = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(broken);
            static_cast<QDialog*>(dialog)->accept();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导入手机商品 ZIP"))->click();
        QTRY_VERIFY(feedback()->text().startsWith(QStringLiteral("导入未完成，整批未写入：")));
        QCOMPARE(feedback()->styleSheet(), QStringLiteral("color:#EF4444"));
        QVERIFY(!window->client()->isBusy());
        QTest::qWait(300);
        QCOMPARE(page()->filteredCount(), qint64(3));
    }

    // Before any folder is remembered, the import dialog opens in the documents folder, or
    // in the home folder where there is none, never one level up with "Documents" typed in.
    void firstDialogOpensInAFolderThatExists()
    {
        const QByteArray home = qgetenv("HOME");
        const auto restore = qScopeGuard([&home] { qputenv("HOME", home); });
        const QString bareHome = root->filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(bareHome));
        qputenv("HOME", QFile::encodeName(bareHome));
        QString opened;
        QString typed = QStringLiteral("(no dialog)");
        const auto answer = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            opened = dialog->directory().absolutePath();
            typed = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
            dialog->reject();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导入 ZIP"))->click();
        QCOMPARE(typed, QString());
        QCOMPARE(opened, QDir(bareHome).absolutePath());
    }

    // A name typed without ".zip" gets it from the dialog, whose own question then names
    // the file that would be replaced; another ending gets ".zip" from the program, which
    // asks itself. Either question defaults to No, and No leaves the file alone. The next
    // dialog opens in the folder used last.
    void exportAsksBeforeReplacing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::addColumn<bool>("ownQuestion");
        QTest::newRow("no ending") << "备份"
                                   << "备份.zip" << false;
        QTest::newRow("another ending") << "备份.tar"
                                        << "备份.tar.zip" << true;
    }

    void exportAsksBeforeReplacing()
    {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QFETCH(bool, ownQuestion);
        fill(1);
        check(0);
        const QString folder = root->filePath(QStringLiteral("out"));
        QDir().mkpath(folder);
        const QString existing = folder + QLatin1Char('/') + written;
        fixtures::writeFile(existing, "the only copy");
        QString opened;
        const auto exportTo = [&, this](QMessageBox::StandardButton answer) {
            QString question;
            bool defaultNo = false;
            const auto answerSave =
                fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
                    opened = dialog->directory().absolutePath();
                    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                        ->setText(folder + QLatin1Char('/') + typed);
                    static_cast<QDialog*>(dialog)->accept();
                });
            const auto answerReplace =
                fixtures::answerNextDialog<QMessageBox>([&](QMessageBox* box) {
                    question = box->text();
                    defaultNo = box->defaultButton() == box->button(QMessageBox::No);
                    box->button(answer)->click();
                });
            fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
            if (!defaultNo)
                return QStringLiteral("(default not No) ") + question;
            return question;
        };

        feedback()->setText(QStringLiteral("before"));
        const QString asked = exportTo(QMessageBox::No);
        if (ownQuestion)
            QCOMPARE(
                asked,
                QStringLiteral("“%1”已存在。要替换它吗？").arg(QDir::toNativeSeparators(existing)));
        else
            QVERIFY2(asked.startsWith(written), qPrintable(asked));
        QVERIFY(!window->client()->isBusy());
        QCOMPARE(feedback()->text(), QStringLiteral("before"));
        QTest::qWait(200);
        QFile kept(existing);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("the only copy"));
        kept.close();

        QVERIFY(!exportTo(QMessageBox::Yes).isEmpty());
        QTRY_COMPARE(feedback()->text(), QStringLiteral("商品资料 ZIP 已导出"));
        QCOMPARE(QProcess::execute(QStringLiteral("unzip"), {QStringLiteral("-tqq"), existing}), 0);
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);

        // The folder is remembered in the data directory, for the next dialog.
        check(0);
        const auto answerLast = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            opened = dialog->directory().absolutePath();
            dialog->reject();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
        QCOMPARE(opened, QDir(folder).absolutePath());
    }

    // "下一页" and at once "上一页" from the second page: whatever the replies' order of
    // arrival, each page drawn is labelled with its own request's offset, and the last one
    // drawn is the one asked for last.
    void pageLabelFollowsTheReply()
    {
        fill(201);
        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QCOMPARE(page()->shownOffset(), 100);
        QList<qint32> offsets;
        connect(window->client(), &ReceiverClient::pageReady, this,
                [&offsets, this](const QJsonObject&, const QJsonObject& request) {
                    const qint32 offset = request.value(QStringLiteral("offset")).toInt();
                    offsets.append(offset);
                    QCOMPARE(page()->pageLabel()->text(), desktop::pageLabelText(offset, 201));
                    QCOMPARE(page()->shownOffset(), offset);
                });
        page()->nextButton()->click();
        page()->previousButton()->click();
        QTRY_VERIFY(!offsets.isEmpty() && offsets.last() == 0 && !page()->queryRunning());
        QCOMPARE(offsets.first(), 200);
        QCOMPARE(page()->pageLabel()->text(), QStringLiteral("第 1 页 / 共 201 条"));
        QCOMPARE(model()->rowCount(), 100);
        QVERIFY(page()->nextButton()->isEnabled());
    }

    // During a phone sync (an upload every 50 ms for 3 s) a search typed half a second in
    // is shown before the sync ends, and the counts shown rise while it runs.
    void searchDuringSync()
    {
        upload(fixtures::newId(), QStringLiteral("880012"), 1600000000000,
               QStringLiteral("要找的商品"));
        QTRY_COMPARE(page()->filteredCount(), qint64(1));
        QElapsedTimer clock;
        bool streaming = true;
        QList<qint64> totals;
        connect(page(), &LibraryPage::countsChanged, this, [&](qint64 total) {
            if (streaming)
                totals.append(total);
        });
        qint64 searchShown = -1;
        connect(window->client(), &ReceiverClient::pageReady, this,
                [&](const QJsonObject& reply, const QJsonObject& request) {
                    if (searchShown < 0 &&
                        request.value(QStringLiteral("search")).toString() ==
                            QStringLiteral("880012") &&
                        reply.value(QStringLiteral("filtered")).toInteger() == 1)
                        searchShown = clock.elapsed();
                });
        clock.start();
        bool typed = false;
        for (int i = 0; clock.elapsed() < 3000; ++i) {
            upload(fixtures::newId(), QString::number(600000 + i), 1700000000000 + i);
            if (!typed && clock.elapsed() >= 500) {
                QTest::keyClicks(page()->searchEdit(), QStringLiteral("880012"));
                typed = true;
            }
            QTest::qWait(50);
        }
        const qint64 ended = clock.elapsed();
        streaming = false;
        QVERIFY2(
            searchShown >= 0 && searchShown < ended,
            qPrintable(
                QStringLiteral("shown at %1 ms, sync ended at %2 ms").arg(searchShown).arg(ended)));
        QCOMPARE(model()->item(0, 3)->text(), QStringLiteral("880012"));
        // The counts followed the sync: several different totals, rising.
        QVERIFY2(QSet<qint64>(totals.cbegin(), totals.cend()).size() >= 4,
                 qPrintable(QString::number(totals.size())));
        QVERIFY(std::is_sorted(totals.cbegin(), totals.cend()));
    }

    // A search of a large library waits on the worker while the index is read; its answer
    // still reaches the page, with nothing changing in the library meanwhile that would
    // send another query, and the queries asked behind it are answered in order.
    void searchWaitsForTheIndex()
    {
        QTRY_VERIFY(!page()->refreshPending() && !page()->queryRunning());
        const int rows = 200000;
        QVERIFY(fixtures::addManyCaptures(root->path(), rows));
        QList<QJsonObject> asked;
        QList<qint64> found;
        connect(window->client(), &ReceiverClient::pageReady, this,
                [&](const QJsonObject& reply, const QJsonObject& request) {
                    asked.append(request);
                    found.append(reply.value(QStringLiteral("filtered")).toInteger());
                });
        QVERIFY(page()->latestOnly()->isChecked());
        page()->searchEdit()->setText(QStringLiteral("保温杯"));
        page()->refresh();
        QTRY_VERIFY(page()->queryRunning());
        // Asked while the search waits: the window holds it back until the answer is in.
        page()->latestOnly()->setChecked(false);
        // 5,000 products have "保温杯" in the titles of all four of their versions.
        QTRY_COMPARE_WITH_TIMEOUT(page()->filteredCount(), qint64(rows / 10), 60000);
        QTRY_VERIFY(!page()->queryRunning());
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.at(0).value(QStringLiteral("latest")).toBool(), true);
        QCOMPARE(found.at(0), qint64(rows / 40));
        QCOMPARE(asked.at(1).value(QStringLiteral("latest")).toBool(), false);
        QCOMPARE(model()->item(0, 1)->text(), QStringLiteral("保温杯 200000"));
    }

    // A slow query (here held on the worker, as behind a search of a large library) and a
    // burst of changes and keystrokes meanwhile lead to one more query after its answer,
    // with the inputs of that moment, not to a queue of them.
    void oneQueryInFlight()
    {
        fill(3);
        auto queries = std::make_shared<std::atomic<int>>(0);
        tavolin::Receiver* receiver = window->client()->receiver();
        connect(
            receiver, &tavolin::Receiver::pageReady, receiver, [queries] { ++*queries; },
            Qt::DirectConnection);
        {
            fixtures::WorkerHold hold(receiver);
            page()->refresh();
            for (int i = 0; i < 20; ++i) {
                Q_EMIT window->client()->libraryChanged();
                QTRY_VERIFY(!page()->refreshPending());
            }
            page()->searchEdit()->setText(QStringLiteral("商品 1"));
            QTRY_VERIFY(!page()->refreshPending());
        }
        QTRY_VERIFY(!page()->queryRunning());
        QTest::qWait(300);
        QCOMPARE(queries->load(), 2);
        QCOMPARE(page()->filteredCount(), qint64(1));
        QCOMPARE(model()->item(0, 1)->text(), QStringLiteral("商品 1"));
    }

    // The view holds still: a refresh of the same rows touches no row and keeps the place;
    // a new page or search starts at the top; scrolled into the page, the row at the top
    // stays there while captures arrive above it, and at the very top they show.
    void viewHoldsStill()
    {
        window->findChild<QStackedWidget*>(QStringLiteral("pages"))->setCurrentIndex(1);
        fill(150);
        QTableView* table = page()->table();
        QScrollBar* bar = table->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 10);

        QSignalSpy removed(model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(model(), &QAbstractItemModel::modelReset);
        bar->setValue(bar->maximum());
        const int bottom = bar->value();
        QVERIFY(rendered([this] { page()->refresh(); }));
        QCOMPARE(removed.count() + inserted.count() + reset.count(), 0);
        QCOMPARE(bar->value(), bottom);

        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QCOMPARE(bar->value(), 0);
        QVERIFY(rendered([this] { page()->previousButton()->click(); }));
        QCOMPARE(bar->value(), 0);

        bar->setValue(30);
        const QString top = idAt(table->rowAt(0));
        table->selectRow(table->rowAt(0) + 2);
        const QStringList highlighted = page()->selected();
        upload(fixtures::newId(), QStringLiteral("299998"), 1800000000000);
        upload(fixtures::newId(), QStringLiteral("299999"), 1800000000001);
        QTRY_COMPARE(page()->filteredCount(), qint64(152));
        QCOMPARE(idAt(table->rowAt(0)), top);
        QCOMPARE(page()->selected(), highlighted);
        QCOMPARE(idAt(table->rowAt(0) + 2), highlighted.value(0));

        bar->setValue(0);
        const QString newest = fixtures::newId();
        upload(newest, QStringLiteral("300000"), 1800000000002);
        QTRY_COMPARE(page()->filteredCount(), qint64(153));
        QCOMPARE(table->rowAt(0), 0);
        QCOMPARE(idAt(0), newest);

        bar->setValue(bar->maximum());
        QVERIFY(rendered([this] { page()->searchEdit()->setText(QStringLiteral("商品")); }));
        QCOMPARE(bar->value(), 0);
    }

    // Checks are kept by capture: pushed to the next page by a sync, through a search and
    // the filter; "选择本页" adds the page, "取消选择" clears them all, and the removal
    // acts on every checked record, on the page or not.
    void checksFollowTheirRecords()
    {
        fill(100);
        check(98);
        check(99);
        const QStringList chosen{idAt(98), idAt(99)};
        upload(fixtures::newId(), QStringLiteral("299998"), 1800000000000);
        upload(fixtures::newId(), QStringLiteral("299999"), 1800000000001);
        QTRY_COMPARE(page()->filteredCount(), qint64(102));
        QVERIFY(!chosen.contains(idAt(99)));
        QCOMPARE(page()->selected(), chosen);
        QCOMPARE(page()->selectionLabel()->text(), QStringLiteral("已选 2 条"));
        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QCOMPARE((QStringList{idAt(0), idAt(1)}), chosen);
        QCOMPARE(model()->item(0, 0)->checkState(), Qt::Checked);
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Checked);

        QVERIFY(rendered([this] { page()->searchEdit()->setText(QStringLiteral("商品 9")); }));
        QVERIFY(rendered([this] { page()->latestOnly()->setChecked(false); }));
        QVERIFY(rendered([this] { page()->searchEdit()->clear(); }));
        QCOMPARE(page()->selected(), chosen);

        fixtures::buttonWithText(window.get(), QStringLiteral("选择本页"))->click();
        QCOMPARE(page()->selected().size(), 102);
        QCOMPARE(page()->selectionLabel()->text(), QStringLiteral("已选 102 条"));
        fixtures::buttonWithText(window.get(), QStringLiteral("取消选择"))->click();
        QVERIFY(page()->selected().isEmpty());
        QVERIFY(page()->selectionLabel()->isHidden());

        QVERIFY(rendered([this] { page()->nextButton()->click(); }));
        QCOMPARE(model()->item(0, 0)->checkState(), Qt::Unchecked);
        check(0);
        check(1);
        QVERIFY(rendered([this] { page()->previousButton()->click(); }));
        check(0);
        const QStringList removing = page()->selected();
        QCOMPARE(removing.size(), 3);
        QString question;
        const auto answer = fixtures::answerNextDialog<QMessageBox>([&question](QMessageBox* box) {
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QCOMPARE(question,
                 QStringLiteral("将删除 3 条本地提取记录，其他版本保留。此操作不可撤销。"));
        QTRY_COMPARE(feedback()->text(), QStringLiteral("所选本地版本已删除"));
        QTRY_COMPARE(page()->filteredCount(), qint64(99));
        QVERIFY(page()->selected().isEmpty());
    }

    // A search without matches says so in the table's place; with matches, or without a
    // search, nothing is said.
    void noMatches()
    {
        window->findChild<QStackedWidget*>(QStringLiteral("pages"))->setCurrentIndex(1);
        fill(2);
        QVERIFY(page()->emptyLabel()->isHidden());
        QVERIFY(rendered([this] { page()->searchEdit()->setText(QStringLiteral("没有这件")); }));
        QCOMPARE(model()->rowCount(), 0);
        QVERIFY(page()->emptyLabel()->isVisible());
        QCOMPARE(page()->emptyLabel()->text(), QStringLiteral("没有匹配的商品"));
        QCOMPARE(page()->emptyLabel()->geometry(), page()->table()->viewport()->rect());
        QVERIFY(rendered([this] { page()->searchEdit()->clear(); }));
        QVERIFY(page()->emptyLabel()->isHidden());
    }

    // On a small window (800x600) the title keeps at least a third of the table; the short
    // columns give way. A title longer than its row ends its last line with "…".
    void narrowWindow()
    {
        window->findChild<QStackedWidget*>(QStringLiteral("pages"))->setCurrentIndex(1);
        const QString title = QStringLiteral("夏季新款 ") + QString(300, QChar(0x6B3E));
        upload(fixtures::newId(), QStringLiteral("500002"), 1700000000000, title);
        QTRY_COMPARE(model()->rowCount(), 1);
        window->resize(800, 600);
        QTableView* table = page()->table();
        QTRY_VERIFY(table->viewport()->width() < 600);
        QTest::qWait(50);
        const int viewport = table->viewport()->width();
        QVERIFY2(table->columnWidth(1) * 3 >= viewport,
                 qPrintable(QStringLiteral("%1 of %2").arg(table->columnWidth(1)).arg(viewport)));
        int used = 0;
        for (int column = 0; column < model()->columnCount(); ++column)
            used += table->columnWidth(column);
        QVERIFY2(used <= viewport + 1,
                 qPrintable(QStringLiteral("%1 of %2").arg(used).arg(viewport)));

        QStyleOptionViewItem option;
        option.initFrom(table->viewport());
        option.widget = table;
        option.font = table->font();
        option.rect = table->visualRect(model()->index(0, 1));
        const auto* delegate = qobject_cast<TitleColumnDelegate*>(table->itemDelegateForColumn(1));
        QVERIFY(delegate);
        const QString shown = delegate->shownText(option, model()->index(0, 1));
        const QStringList lines = shown.split(QChar::LineSeparator);
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(shown));
        QVERIFY(lines.size() * table->fontMetrics().lineSpacing() <= option.rect.height());
        QVERIFY(shown.startsWith(QStringLiteral("夏季新款")));
    }

    // Checked records removed meanwhile by another program (here: behind the page's back)
    // leave the checks when an export or removal starts, which acts on the others, and its
    // notice says how many were gone.
    void goneRecordsLeaveTheChecks()
    {
        fill(4);
        check(0);
        check(1);
        const QString kept = idAt(0);
        const QString gone = idAt(1);
        tavolin::Receiver* receiver = window->client()->receiver();
        const auto removeBehind = [receiver](const QString& captureId) {
            QMetaObject::invokeMethod(
                receiver, [receiver, captureId] { receiver->remove({captureId}); },
                Qt::BlockingQueuedConnection);
        };
        removeBehind(gone);
        QTRY_COMPARE(page()->filteredCount(), qint64(3));
        QCOMPARE(page()->selected(), (QStringList{kept, gone}));

        const QString target = root->filePath(QStringLiteral("kept.zip"));
        const auto answerSave = fixtures::answerNextDialog<QFileDialog>([&](QFileDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
            static_cast<QDialog*>(dialog)->accept();
        });
        fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
        QTRY_COMPARE(feedback()->text(),
                     QStringLiteral("商品资料 ZIP 已导出；1 条所选记录已不存在，已取消选择"));
        QProcess list;
        list.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), target});
        QVERIFY(list.waitForFinished());
        const QStringList entries = QString::fromUtf8(list.readAllStandardOutput())
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(entries.filter(QStringLiteral("products/")).size(), 1);
        // The checks go once the command has ended, which is told just after its notice.
        QTRY_VERIFY(page()->selected().isEmpty());

        check(0);
        check(1);
        const QString second = idAt(1);
        removeBehind(second);
        QTRY_COMPARE(page()->filteredCount(), qint64(2));
        const auto answerRemove = fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QTRY_COMPARE(feedback()->text(),
                     QStringLiteral("所选本地版本已删除；1 条所选记录已不存在，已取消选择"));
        QTRY_COMPARE(page()->filteredCount(), qint64(1));
        QTRY_VERIFY(page()->selected().isEmpty());
    }

    // During a phone sync the page is drawn again every few hundred milliseconds: the
    // highlighted rows and the current row stay where their captures are still listed.
    void selectionSurvivesARefresh()
    {
        fill(3);
        QTableView* table = page()->table();
        table->setCurrentIndex(model()->index(1, 3));
        table->selectionModel()->select(model()->index(1, 0), QItemSelectionModel::ClearAndSelect |
                                                                  QItemSelectionModel::Rows);
        const QString chosen = idAt(1);
        QCOMPARE(page()->selected(), QStringList{chosen});

        // A new capture arrives: it comes first, the chosen one moves down a row.
        upload(fixtures::newId(), QStringLiteral("299999"), 1800000000000);
        QTRY_COMPARE(page()->filteredCount(), qint64(4));
        QCOMPARE(idAt(2), chosen);
        QCOMPARE(page()->selected(), QStringList{chosen});
        QCOMPARE(table->currentIndex(), model()->index(2, 3));

        // Removed by someone else, it is gone from the selection.
        const auto answer12 = fixtures::answerNextDialog<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        fixtures::buttonWithText(window.get(), QStringLiteral("删除所选"))->click();
        QTRY_COMPARE(page()->filteredCount(), qint64(3));
        QVERIFY(page()->selected().isEmpty());
    }

    // Without a mouse: Return opens the details of the current row, Space checks it, Tab
    // leaves the table, and the sidebar's buttons are reached with Tab and show it.
    void keyboard()
    {
        fill(2);
        QTableView* table = page()->table();
        table->setFocus();
        table->setCurrentIndex(model()->index(1, 2));
        table->selectRow(1);
        // Another row checked: Return still opens the row the user is on.
        check(0);
        QSignalSpy details(window->client(), &ReceiverClient::detailReady);
        const auto answer13 =
            fixtures::answerNextDialog<QDialog>([](QDialog* dialog) { dialog->reject(); });
        QTest::keyClick(table, Qt::Key_Return);
        QTRY_COMPARE(details.count(), 1);
        QCOMPARE(details.at(0).at(0).toJsonObject().value(QStringLiteral("capture_id")).toString(),
                 idAt(1));

        check(0);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(model()->item(1, 0)->checkState(), Qt::Checked);
        QVERIFY(!table->tabKeyNavigation());

        // The sidebar: Tab reaches its checked button (one stop for the group), the arrow
        // keys move through the pages, and the focus shows.
        QPushButton* workbench =
            fixtures::buttonWithText(window.get(), QStringLiteral("提取工作台"));
        workbench->click();
        QVERIFY(workbench->focusPolicy() & Qt::TabFocus);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        workbench->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(workbench->hasFocus());
        QTest::keyClick(workbench, Qt::Key_Down);
        auto* pages = window->findChild<QStackedWidget*>(QStringLiteral("pages"));
        QCOMPARE(pages->currentIndex(), 1);
        QVERIFY(fixtures::buttonWithText(window.get(), QStringLiteral("商品资料库"))->hasFocus());
        QVERIFY(window->styleSheet().contains(
            QStringLiteral("QPushButton[navigation=\"true\"]:focus{")));
    }

    // "下一页" pressed from the keyboard onto the last page, where it is disabled: the
    // focus goes to "上一页", not to an unrelated button.
    void pagingKeepsTheFocus()
    {
        window->findChild<QStackedWidget*>(QStringLiteral("pages"))->setCurrentIndex(1);
        fill(101);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        page()->nextButton()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(page()->nextButton()->hasFocus());
        QVERIFY(rendered([this] { QTest::keyClick(page()->nextButton(), Qt::Key_Space); }));
        QVERIFY(!page()->nextButton()->isEnabled());
        QVERIFY(page()->previousButton()->hasFocus());
    }

    // A title of a thousand characters without a space neither widens the dialog past the
    // screen nor gets lost: it wraps or is cut, and the tool tip holds all of it.
    void longTitle()
    {
        const QString title(1000, QLatin1Char('W'));
        upload(fixtures::newId(), QStringLiteral("500001"), 1700000000000, title);
        QTRY_COMPARE(model()->rowCount(), 1);
        QSize size;
        QString heading;
        QString tip;
        int headingHeight = 0;
        const auto answer14 = fixtures::answerNextDialog<QDialog>([&](QDialog* dialog) {
            QTest::qWait(50);
            size = dialog->frameGeometry().size();
            auto* label = dialog->findChild<QLabel*>(QStringLiteral("section"));
            heading = label->text();
            tip = label->toolTip();
            headingHeight = label->height();
            dialog->reject();
        });
        page()->table()->selectRow(0);
        fixtures::buttonWithText(window.get(), QStringLiteral("查看所选详情"))->click();
        QTRY_VERIFY(!heading.isEmpty());
        QCOMPARE(heading, title);
        QVERIFY(tip.contains(title));
        const QRect screen = window->screen()->availableGeometry();
        QVERIFY2(size.width() <= screen.width(), qPrintable(QString::number(size.width())));
        QVERIFY2(size.height() <= screen.height(), qPrintable(QString::number(size.height())));
        QVERIFY(headingHeight < 100);
    }

    void guards()
    {
        fill(1);
        // A dialog that opens where none may is closed and reported, not waited on.
        fixtures::ModalWatchdog watchdog;
        // Nothing chosen: the export says so and opens no dialog.
        fixtures::buttonWithText(window.get(), QStringLiteral("导出所选"))->click();
        QCOMPARE(feedback()->text(), QStringLiteral("请选择 1–200 条记录导出"));
        QCOMPARE(feedback()->styleSheet(), QStringLiteral("color:#EF4444"));
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(watchdog.opened, QStringList());

        // Busy: an export waits behind a long job on the worker, and a failing job was
        // queued before it. No command starts while the export is outstanding, and the
        // failing job's error notice does not end the busy state: only the export's end does.
        check(0);
        fixtures::WorkerHold hold(window->client()->receiver());
        window->client()->detail(fixtures::newId());
        const QString target = root->filePath(QStringLiteral("held.zip"));
        window->client()->exportZip({idAt(0)}, target);
        QVERIFY(window->client()->isBusy());
        feedback()->setText(QStringLiteral("busy"));
        for (const QString& text :
             {QStringLiteral("导出所选"), QStringLiteral("删除所选"), QStringLiteral("导入 ZIP")}) {
            fixtures::buttonWithText(window.get(), text)->click();
            QCOMPARE(watchdog.opened, QStringList());
            QCOMPARE(feedback()->text(), QStringLiteral("busy"));
        }
        QList<QPair<QString, bool>> notices;
        connect(window->client(), &ReceiverClient::notice, this,
                [&notices, this](const QString& text) {
                    notices.append({text, window->client()->isBusy()});
                });
        hold.release();
        QTRY_VERIFY(!window->client()->isBusy());
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices.at(0).first, QStringLiteral("提取记录不存在"));
        QVERIFY(notices.at(0).second);
        QCOMPARE(notices.at(1), qMakePair(QStringLiteral("商品资料 ZIP 已导出"), true));
        QCOMPARE(feedback()->text(), QStringLiteral("商品资料 ZIP 已导出"));
        QVERIFY(QFileInfo::exists(target));
    }
};

QTEST_MAIN(DesktopTest)
#include "tst_library.moc"
