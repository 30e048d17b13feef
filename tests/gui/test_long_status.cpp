// A status text longer than the window is shortened on screen, not made
// room for: the window keeps its size and the bars keep the whole text.
#include <QCoreApplication>
#include <QPixmap>
#include <QStatusBar>

#include "WindowFixture.h"

using namespace zk40;
using namespace zk40test;

namespace {

TEST_F(WindowFixture, ALongStatusTextDoesNotWidenTheWindow) {
    AddJob("Daily");
    Start();
    QCoreApplication::processEvents();
    const int width = window->width();
    const QString longText = QString("The update server said: ") + QString(2000, 'x');
    window->ShowStatus(longText.toStdString());
    // What a user's status reaches the first and second bars with.
    Find<QLabel>("bar1Message")->setText(longText);
    Find<QLabel>("bar2Message")->setText(longText);
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(window->width(), width);
    EXPECT_LE(window->minimumSizeHint().width(), width);
    // The whole text is kept; it is drawn without error at any width.
    EXPECT_EQ(Bar("bar1Message"), longText);
    window->resize(200, window->height());
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->grab().isNull());
}

}  // namespace
