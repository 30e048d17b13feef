#include "ui/ElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace zk40::ui {

QSize TElidedLabel::sizeHint() const {
    // As wide as the space its layout gives it, never wider.
    return {0, QLabel::sizeHint().height()};
}

QSize TElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QString TElidedLabel::Shown() const {
    // One line: a text with line breaks shows its first line.
    QString line = text().section('\n', 0, 0);
    return fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width() - 2 * margin());
}

void TElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, r, int(alignment()) | Qt::TextSingleLine, palette(),
                          isEnabled(), Shown(), foregroundRole());
}

bool TElidedLabel::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        if (Shown() != text())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(e);
}

}  // namespace zk40::ui
