#pragma once
// A one-line label that shortens its text with "..." to the room it has,
// instead of asking for room: a status text can be as long as a module
// makes it, and must not widen the window. text() stays the whole text,
// and the tool tip shows it while it does not fit.
#include <QLabel>

namespace zk40::ui {

class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    QString Shown() const;
};

}  // namespace zk40::ui
