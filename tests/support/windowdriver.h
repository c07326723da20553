#pragma once

// Helpers for tests that drive the real window. Header-only, so that only the widget tests
// need Qt Widgets.

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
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

// Holds the thread of `receiver` with a job that waits until release() (or destruction):
// what is queued meanwhile waits behind it, as behind a long package operation.
class WorkerHold
{
public:
    explicit WorkerHold(QObject* receiver)
    {
        QMetaObject::invokeMethod(
            receiver,
            [entered = entered, gate = gate] {
                entered->release();
                gate->acquire();
            },
            Qt::QueuedConnection);
        entered->acquire();
    }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;
    ~WorkerHold() { release(); }

    void release()
    {
        if (!released)
            gate->release();
        released = true;
    }

private:
    std::shared_ptr<QSemaphore> entered = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    bool released = false;
};

} // namespace fixtures
