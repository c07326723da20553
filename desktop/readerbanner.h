#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

// Says on a page, for as long as it holds, that the library is only read here because
// another Tavolin service on this computer receives it, and how to take it over.
class ReaderBanner : public QFrame
{
    Q_OBJECT

public:
    explicit ReaderBanner(QWidget* parent = nullptr);

    // `holderGone`: the other service has stopped and the window takes over soon.
    void showState(bool reading, bool holderGone);

    QLabel* textLabel() const { return text; }
    QPushButton* takeOverButton() const { return takeOver; }

Q_SIGNALS:
    void takeOverRequested();

private:
    QLabel* title = nullptr;
    QLabel* text = nullptr;
    QPushButton* takeOver = nullptr;
};
