#pragma once

// Helpers for tests that drive the real window. Header-only, so that only the widget tests
// need Qt Widgets.

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <memory>

namespace fixtures {

// The first push button under `root` that shows `text`, or null.
inline QPushButton* buttonWithText(QWidget* root, const QString& text)
{
    const QList<QPushButton*> buttons = root->findChildren<QPushButton*>();
    for (QPushButton* candidate : buttons) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

// Runs `answer` on the first modal dialog of type Dialog that opens within 5 seconds.
// A dialog still open after the answer is rejected, so a failed check inside the answer
// never leaves the test waiting on it.
template <typename Dialog, typename Answer> void answerNextDialog(Answer answer)
{
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, answer] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (dialog || ++*tries > 250) {
            timer->stop();
            timer->deleteLater();
        }
        if (!dialog)
            return;
        QPointer<QDialog> guard(dialog);
        answer(dialog);
        if (guard && guard->isVisible())
            guard->reject();
    });
    timer->start();
}

} // namespace fixtures
