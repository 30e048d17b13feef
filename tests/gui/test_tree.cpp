// The tree as it is built from the store at start.
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QTreeWidget>

#include "WindowFixture.h"
#include "jobs/JobDisplay.h"

using namespace zk40;
using namespace zk40test;
using zk40::ui::PromptAnswers;

namespace {

TEST_F(WindowFixture, EmptyStoreShowsTheQueueAloneAndOffersANewJob) {
    PromptAnswers::Button(QMessageBox::No);
    Start();
    ASSERT_EQ(RootTexts(), std::vector<QString>{" System Update Queue"});
    QTreeWidgetItem* queue = window->QueueItem();
    ASSERT_EQ(queue->childCount(), 1);
    EXPECT_EQ(Image(queue), kImgUpdateQueue);
    EXPECT_EQ(Image(queue->child(0)), kImgStatusLine);
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0],
              "Create New Job|You do not current have any jobs added.  Would you like to add one "
              "now?");
    // "No" adds nothing.
    EXPECT_EQ(app->jobs.CurrentSubKeyCount(), 0u);
    EXPECT_EQ(window->windowTitle(), "Zarkell'40 (Build 29)");
}

TEST_F(WindowFixture, JobsSortAfterTheQueueWithTheirStatusLinesAndActions) {
    InstallTestModule();
    uint32_t backup = AddJob("backup", {{}, {"TESTACT2"}}, 5, ToStoreTime(2026, 12, 10, 8, 0, 0));
    AddJob("Archive", {{}});
    AddJob("Zeta");
    Start();
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(RootTexts(),
              (std::vector<QString>{" System Update Queue", "Archive", "backup", "Zeta"}));

    QTreeWidgetItem* job = window->JobItem(backup);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(Image(job), kImgJobScheduled);
    // Loading sets every job to COMPLETED; a daily job shows its next run.
    QString status = job->child(0)->text(0);
    EXPECT_TRUE(status.startsWith("COMPLETED [LastRun: ")) << status.toStdString();
    EXPECT_TRUE(status.contains("   NextRun: ")) << status.toStdString();
    // The action nodes are made when the job is first opened.
    EXPECT_EQ(job->childCount(), 1);
    job->setExpanded(true);
    ASSERT_EQ(job->childCount(), 3);
    // Modules load at the first tick: until then every action lacks one.
    EXPECT_EQ(Image(job->child(1)), kImgActionOkNoModule);
    FirstTick();
    EXPECT_EQ(Image(job->child(1)), kImgActionOk);
    EXPECT_EQ(Image(job->child(2)), kImgActionOk);
    EXPECT_EQ(Image(window->JobItem(client->FindJobByName("Zeta")->Id())), kImgJobManual);
}

// A failed job or action must be told from a good one at a glance, at the
// size the tree draws its images: a mark of a few pixels is not enough.
TEST_F(WindowFixture, FailedJobsAndActionsLookPlainlyUnlikeGoodOnesInTheTree) {
    InstallTestModule();
    struct Pair {
        const char* name;
        uint32_t schedType;
    };
    const Pair kinds[] = {{"Daily", kSchedDaily}, {"Manual", kSchedManually}};
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // good job, failed job
    for (const Pair& k : kinds) {
        const uint32_t good = AddJob(std::string(k.name) + " good", {{}}, k.schedType);
        const uint32_t bad = AddJob(std::string(k.name) + " failed", {{}}, k.schedType);
        TRegKey badKey(app->jobs, TJob::KeyNameOf(bad), false);
        badKey.SetDword("LastStat", 1);
        TRegKey(badKey, TAction::KeyName(1), false).SetDword("LastStat", 1);
        pairs.emplace_back(good, bad);
    }
    Start();
    FirstTick();
    QTreeWidget* tree = window->Tree();
    QSize size = tree->iconSize();
    if (!size.isValid()) {
        const int edge = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
        size = QSize(edge, edge);
    }
    const QColor base = tree->palette().color(QPalette::Base);
    // The image as the tree shows it: drawn at its size over the tree's ground.
    const auto shown = [&](QTreeWidgetItem* item) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(base);
        QPainter painter(&image);
        item->icon(0).paint(&painter, QRect(QPoint(0, 0), size));
        return image;
    };
    const auto farApart = [](QRgb a, QRgb b) {
        const int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
        return dr * dr + dg * dg + db * db > 120 * 120;
    };
    for (const auto& [good, bad] : pairs) {
        QTreeWidgetItem* goodJob = window->JobItem(good);
        QTreeWidgetItem* badJob = window->JobItem(bad);
        goodJob->setExpanded(true);
        badJob->setExpanded(true);
        ASSERT_EQ(badJob->childCount(), 2);
        // The job, and its action (the node after the status line).
        for (const auto& [g, b] : {std::pair{goodJob, badJob},
                                   std::pair{goodJob->child(1), badJob->child(1)}}) {
            SCOPED_TRACE(b->text(0).toStdString());
            ASSERT_NE(Image(g), Image(b));
            const QImage gi = shown(g), bi = shown(b);
            int differ = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x) differ += farApart(gi.pixel(x, y), bi.pixel(x, y));
            // An eighth of the image, or more, changes colour outright.
            EXPECT_GE(differ * 8, size.width() * size.height())
                << differ << " of " << size.width() << "x" << size.height() << " pixels differ";
        }
    }
}

}  // namespace
