// Every way to the help (each dialog's Help button, the wizard's, the link
// in About) opens a page that is there, and the pages' links lead to pages
// that are there too.
#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTextBrowser>
#include <set>

#include "ModuleClientFixture.h"
#include "dialogs/ActionTypeDialogs.h"
#include "dialogs/ConnectionDialog.h"
#include "dialogs/InfoDialogs.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "dialogs/SettingsDialogs.h"
#include "jobs/JobSettings.h"
#include "update/Connection.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// Turns a "qrc:" URL into the ":" resource path that QFile opens. It returns an empty string when
// the resource does not exist, which callers treat as a missing page.
QString PageText(const QString& url) {
    QFile f(QString(url).replace(QStringLiteral("qrc:"), QStringLiteral(":")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

struct HelpTest : ModuleClientFixture {
    std::vector<QString> opened;
    void SetUp() override {
        ModuleClientFixture::SetUp();
        // The hook records each requested URL, so a test can read which page a button asked for.
        // TearDown clears it before the fixture that the lambda captures goes away.
        SetHelpHook([this](const QString& url) { opened.push_back(url); });
    }
    void TearDown() override {
        SetHelpHook(nullptr);
        ModuleClientFixture::TearDown();
    }
    // Presses the dialog's Help button; the page it opened.
    QString PressHelp(QWidget& dialog) {
        opened.clear();
        // Buttons are matched by their text with '&' removed, because the mnemonic marker is part
        // of that text.
        for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>())
            if (b->text().remove('&') == QStringLiteral("Help")) b->click();
        // A press must open exactly one page. A dialog with no Help button, or with two, fails
        // here.
        EXPECT_EQ(opened.size(), 1u) << dialog.objectName().toStdString();
        return opened.empty() ? QString() : opened.back();
    }
};

TEST_F(HelpTest, EveryHelpButtonAndLinkOpensAPageThatIsThere) {
    StartClient();
    PppPaths ppp;
    ppp.peersDir = dir / "peers";
    ppp.netDir = dir / "net";
    std::vector<std::pair<std::string, QString>> seen;
    {
        TConnTypeDlg d(nullptr, {kConnDialUp, "", "", ""}, PhonebookEntries(ppp));
        seen.emplace_back("connection type", PressHelp(d));
    }
    {
        TActionTypesDlg d(nullptr, *types);
        seen.emplace_back("load action types", PressHelp(d));
    }
    {
        TSelActionDlg d(nullptr, *types);
        seen.emplace_back("insert action", PressHelp(d));
    }
    {
        TNewJobDlg d(nullptr, JobSettings{}, clock.Now());
        seen.emplace_back("job properties", PressHelp(d));
    }
    {
        TPropertiesDlg d(nullptr, *app);
        seen.emplace_back("program properties", PressHelp(d));
        // Each page of the dialog has its own help.
        d.ShowPage(TPropertiesDlg::kNotifyPage);
        seen.emplace_back("program notifications", PressHelp(d));
    }
    {
        TDebugDlg d(nullptr, app->base, clock.Now());
        seen.emplace_back("debug properties", PressHelp(d));
    }
    {
        TReleaseNotesDlg d(nullptr, app->base);
        seen.emplace_back("release notes", PressHelp(d));
    }
    {
        TNewJobWizard w(nullptr, *app, JobSettings{}, clock.Now());
        opened.clear();
        // The wizard's help is reached through its helpRequested signal, which is emitted here
        // directly.
        emit w.helpRequested();
        seen.emplace_back("new job wizard", opened.empty() ? QString() : opened.back());
    }
    {
        TZarkellAboutDlg d(nullptr);
        QLabel* link = nullptr;
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->text().contains(QStringLiteral("help pages"))) link = l;
        ASSERT_NE(link, nullptr);
        opened.clear();
        // Emits linkActivated the way a click on the link would, passing the label's own text.
        emit link->linkActivated(link->text());
        seen.emplace_back("about", opened.empty() ? QString() : opened.back());
    }
    std::set<QString> pages;
    for (const auto& [what, url] : seen) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(url.isEmpty());
        const QString text = PageText(url);
        // A page counts as present when its resource opens and contains a <title>.
        EXPECT_TRUE(text.contains(QStringLiteral("<title>"))) << url.toStdString();
        pages.insert(url);
    }
    // A page of its own for each dialog, the About link to the contents.
    EXPECT_EQ(pages.size(), seen.size());
}

TEST_F(HelpTest, EveryLinkBetweenThePagesLeadsToAPage) {
    // From the contents, every page reachable by the pages' own links.
    std::vector<QString> todo{HelpUrl("index")};
    std::set<QString> done;
    // Only links to local .html pages are followed. An optional #anchor is matched but dropped,
    // since only capture 1 builds the target.
    static const QRegularExpression href(QStringLiteral("href=\"([a-z0-9-]+\\.html)(#[a-z-]+)?\""));
    while (!todo.empty()) {
        const QString url = todo.back();
        todo.pop_back();
        // insert returns false for a page already visited, so links that loop between pages end
        // the walk.
        if (!done.insert(url).second) continue;
        const QString text = PageText(url);
        ASSERT_FALSE(text.isEmpty()) << "no page at " << url.toStdString();
        for (auto it = href.globalMatch(text); it.hasNext();) {
            // The prefix must equal what HelpUrl produces, or the count checks below would not
            // find pages reached through links.
            const QString target = QStringLiteral("qrc:/zk40/help/") + it.next().captured(1);
            if (!done.count(target)) todo.push_back(target);
        }
    }
    // The contents reaches the pages of the command line and of the menus.
    EXPECT_TRUE(done.count(HelpUrl("zk40")));
    EXPECT_TRUE(done.count(HelpUrl("commands")));
    // At least eleven distinct pages must be reachable from the contents.
    EXPECT_GE(done.size(), 11u);
}

TEST_F(HelpTest, TheViewerShowsThePageInTheProgram) {
    // With the hook cleared, the Help button opens the program's own viewer instead of being
    // recorded.
    SetHelpHook(nullptr);
    TPropertiesDlg d(nullptr, *app);
    d.show();
    for (QAbstractButton* b : d.findChildren<QAbstractButton*>())
        if (b->text().remove('&') == QStringLiteral("Help")) b->click();
    auto* viewer = d.findChild<QDialog*>(QStringLiteral("helpViewer"));
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    auto* browser = viewer->findChild<QTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->source(), QUrl(HelpUrl("application-properties")));
    // The text is checked as well as the source, to confirm the page actually loaded in the
    // browser.
    EXPECT_TRUE(browser->toPlainText().contains(QStringLiteral("Use System Tray Icon?")));
    // No message box may be raised while the page opens.
    EXPECT_TRUE(messages.empty());
}

}  // namespace
