#include "datadirectory.h"
#include "identity.h"
#include "instanceguard.h"
#include "mainwindow.h"
#include "termination.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QStackedWidget>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <memory>

namespace {

// The page a preview shows: anything but a number in 0..2 is clamped, a non-number is 0.
int previewPage(const QString& text)
{
    bool ok = false;
    const int page = text.toInt(&ok, 10);
    if (!ok)
        return 0;
    return std::clamp(page, 0, 2);
}

// Previews compare the window across machines, so they use the fonts the style sheet
// names. They are Windows fonts; elsewhere the generic families stand in.
void loadPreviewFonts()
{
#ifdef Q_OS_WIN
    const QString root = qEnvironmentVariableIsSet("SystemRoot")
                             ? QDir::fromNativeSeparators(qEnvironmentVariable("SystemRoot"))
                             : QStringLiteral("C:/Windows");
    const QDir fonts(QDir(root).filePath(QStringLiteral("Fonts")));
    for (const char* file : {"segoeui.ttf", "msyh.ttc", "consola.ttf"})
        QFontDatabase::addApplicationFont(fonts.filePath(QLatin1String(file)));
#endif
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    product::setApplicationIdentity();
    QApplication::setApplicationDisplayName(QStringLiteral("Tavolin"));
    // Wayland matches the window to tavolin.desktop by this name (its icon, dock grouping).
    QGuiApplication::setDesktopFileName(QStringLiteral("tavolin"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/brand/icon.png")));
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Every text of the window is Chinese; the toolkit's own (Yes and No in questions, the
    // file dialogs) should be too. Without the translation files they stay English.
    QTranslator toolkitTexts;
    if (toolkitTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&toolkitTexts);

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataOption(QStringLiteral("data"),
                                        QStringLiteral("Override private data directory"),
                                        QStringLiteral("directory"));
    const QCommandLineOption smokeOption(QStringLiteral("smoke"),
                                         QStringLiteral("Save an offscreen UI preview and exit"),
                                         QStringLiteral("png"));
    const QCommandLineOption smokePageOption(QStringLiteral("smoke-page"),
                                             QStringLiteral("Preview page 0, 1 or 2"),
                                             QStringLiteral("page"), QStringLiteral("0"));
    const QCommandLineOption smokeDarkOption(
        QStringLiteral("smoke-dark"),
        QStringLiteral("Render preview with the default dark palette"));
    const QCommandLineOption smokeLightOption(
        QStringLiteral("smoke-light"),
        QStringLiteral("Render a light palette preview for regression checks"));
    parser.addOptions(
        {dataOption, smokeOption, smokePageOption, smokeDarkOption, smokeLightOption});
    parser.process(app);

    if (parser.isSet(smokeDarkOption) && parser.isSet(smokeLightOption)) {
        parser.showHelp(1);
    }

    const bool preview = parser.isSet(smokeOption);
    std::unique_ptr<QTemporaryDir> previewDirectory;
    std::unique_ptr<desktop::InstanceGuard> guard;
    QString dataDirectory;
    if (preview) {
        loadPreviewFonts();
        app.setProperty("previewDark", !parser.isSet(smokeLightOption));
        // Everything a preview writes disappears with this directory.
        previewDirectory = std::make_unique<QTemporaryDir>();
        dataDirectory = previewDirectory->path();
    } else {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        QGuiApplication::styleHints()->setColorScheme(Qt::ColorScheme::Dark);
#endif
        dataDirectory =
            parser.isSet(dataOption) ? parser.value(dataOption) : product::defaultDataDirectory();
        // A second launch on the directory brings the running program's window forward
        // rather than opening one that the directory's lock refuses. A running one that does
        // not answer is ending; if it is gone by then, this launch takes its place.
        guard = std::make_unique<desktop::InstanceGuard>(dataDirectory);
        if (!guard->tryToBecomePrimary()) {
            if (guard->activatePrimary(desktop::InstanceGuard::launcherToken()))
                return 0;
            guard->tryToBecomePrimary();
        }
    }

    auto window = std::make_unique<MainWindow>(dataDirectory, preview);
    window->show();
    QObject::connect(window.get(), &MainWindow::exitRequested, &app, &QCoreApplication::quit);
    // A logout (SIGTERM) or Ctrl+C ends the program through the teardown below, which cancels
    // a running export. It ends the loops directly: quit() would first close the window, which
    // with a tray only hides it there.
    product::TerminationRequests terminationRequests;
    QObject::connect(&terminationRequests, &product::TerminationRequests::requested, &app,
                     [] { QCoreApplication::exit(0); });
    if (guard)
        QObject::connect(guard.get(), &desktop::InstanceGuard::activationRequested, window.get(),
                         &MainWindow::bringForward);

    if (preview) {
        if (auto* pages = window->findChild<QStackedWidget*>())
            pages->setCurrentIndex(previewPage(parser.value(smokePageOption)));
        const QString target = parser.value(smokeOption);
        QTimer::singleShot(2000, &app, [&window, target] {
            const bool saved = window->grab(window->rect()).save(target);
            QCoreApplication::exit(saved ? 0 : 2);
        });
    }

    const int code = app.exec();
    // The window's teardown stops the service and joins the worker; then the preview's
    // directory can go.
    window.reset();
    previewDirectory.reset();
    return code;
}
