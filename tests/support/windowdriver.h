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
#include <QStringList>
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
// never leaves the test waiting on it. The answer is armed while the returned object
// lives: it refers to the caller's locals, so it must not run once the caller returned
// (when the dialog it waits for never opened).
class DialogAnswer
{
public:
    explicit DialogAnswer(QTimer* timer)
        : timer(timer)
    {}
    DialogAnswer(DialogAnswer&& other) noexcept
        : timer(other.timer)
    {
        other.timer = nullptr;
    }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;
    DialogAnswer& operator=(DialogAnswer&&) = delete;
    ~DialogAnswer() { delete timer.data(); }

private:
    QPointer<QTimer> timer;
};

template <typename Dialog, typename Answer>
[[nodiscard]] DialogAnswer answerNextDialog(Answer answer)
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
    return DialogAnswer(timer);
}

// Closes every modal window that opens while it lives and remembers its title: a guard
// that fails to hold then fails its test instead of leaving it waiting inside click().
class ModalWatchdog
{
public:
    ModalWatchdog()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                opened.append(modal->windowTitle().isEmpty()
                                  ? QString::fromLatin1(modal->metaObject()->className())
                                  : modal->windowTitle());
                modal->close();
            }
        });
        timer.start(20);
    }
    ModalWatchdog(const ModalWatchdog&) = delete;
    ModalWatchdog& operator=(const ModalWatchdog&) = delete;

    // The titles of the windows closed so far.
    QStringList opened;

private:
    QTimer timer;
};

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
