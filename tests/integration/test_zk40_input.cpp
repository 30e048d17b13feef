// What zk40 takes in and gives out when it is not what it should be: a
// .reg file whose jobs `zk40 add` would refuse, names and texts that hold
// terminal controls, action type identifiers that would reach another key,
// dates the scheduler cannot keep. The real binary on a real store, with
// the real program beside it where it takes part.
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "Zk40Fixture.h"
#include "base/InstanceRequest.h"
#include "store/RegFile.h"

using namespace zk40;
using namespace zk40test;

namespace {

const std::string kJobsKey = "HKEY_CURRENT_USER\\Software\\DENTRAX-14\\Zarkell'40\\jobs\\";

// What a terminal would act on: a control other than the line ends zk40
// writes, DEL, a C1 control in UTF-8, or a byte that is no UTF-8 at all
// (0xC0, 0xC1 and 0xF5 up never are; a lone continuation byte is not
// either, which the checks below do not need).
std::string RawControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f) ||
            c == 0xc0 || c == 0xc1 || c >= 0xf5)
            return "byte " + std::to_string(c) + " at " + std::to_string(i) + " in:\n" + text;
    }
    return {};
}

// Every job a `zk40 add` refuses is refused in an import too, by the same
// rules; the whole file is refused, nothing changes, and the message names
// the job and the line of its key.
TEST_F(Zk40Fixture, ImportRefusesWhatAddRefusesNamingTheJobAndItsLine) {
    std::string out;
    ASSERT_EQ(Zk40({"add", "kept", "--kind", "daily", "--at", "02:00", "--", "/bin/true"}, &out), 0)
        << out;
    const std::vector<std::string> keptKeys = KeysNamed("kept");
    struct FileJob {
        std::string id;
        std::vector<std::string> values;
        std::vector<std::string> action = {};  // values of its first action's key
    };
    struct Case {
        const char* what;
        std::vector<FileJob> jobs;
        size_t bad;  // the job the message names
        bool replace;
        std::string says;
        bool inAction = false;  // the line named is the bad job's action's
    };
    const FileJob fine{
        "0000F001",
        {"\"Name\"=\"fine\"", "\"SchedType\"=dword:00000005"},
        {"\"VendorID\"=\"DNTRX-14\"", "\"ModuleID\"=\"RUNPROG\"", "\"ActionID\"=\"RUNPROGRAM\""}};
    const std::vector<Case> cases = {
        {"two jobs of one name",
         {{"0000A001", {"\"Name\"=\"twin\""}}, fine, {"0000A002", {"\"Name\"=\"twin\""}}},
         2,
         false,
         "\"twin\""},
        {"two jobs of one name, replacing",
         {fine, {"0000A002", {"\"Name\"=\"fine\""}}},
         1,
         true,
         "\"fine\""},
        {"the name of a job here",
         {fine, {"0000A001", {"\"Name\"=\"kept\""}}},
         1,
         false,
         "A job named \"kept\" already exists"},
        {"no name",
         {fine, {"0000A001", {"\"SchedType\"=dword:00000001"}}},
         1,
         false,
         "A job needs a name"},
        {"a blank name",
         {{"0000A001", {"\"Name\"=\"   \""}}, fine},
         0,
         false,
         "A job needs a name"},
        {"the name as a number",
         {{"0000A001", {"\"Name\"=dword:00000005"}}},
         0,
         false,
         "\"Name\" must be text"},
        {"escape sequences in the name",
         {fine, {"0000A001", {"\"Name\"=\"\x1b]0;owned\x07\x1b[2Jx\""}}},
         1,
         false,
         "cannot hold control characters"},
        {"a C1 control in the name",
         {fine,
          {"0000A001",
           {"\"Name\"=\"x\xc2\x9b"
            "31m\""}}},
         1,
         false,
         "cannot hold control characters"},
        {"a name that is no UTF-8",
         {fine, {"0000A001", {"\"Name\"=\"caf\xe9\""}}},
         1,
         false,
         "must be UTF-8 text"},
        {"a 100,000-byte name",
         {fine, {"0000A001", {"\"Name\"=\"" + std::string(100000, 'n') + "\""}}},
         1,
         false,
         "at most 255 bytes"},
        {"a schedule kind there is not",
         {fine, {"0000A001", {"\"Name\"=\"odd\"", "\"SchedType\"=dword:0000000c"}}},
         1,
         false,
         "schedule kind 12"},
        {"an interval of nothing",
         {fine,
          {"0000A001",
           {"\"Name\"=\"busy\"", "\"SchedType\"=dword:00000007", "\"Hour\"=dword:00000000",
            "\"Minute\"=dword:00000000"}}},
         1,
         false,
         "at least one minute"},
        // The line named is the action's key's.
        {"an action type part with the store's separator",
         {fine,
          {"0000A001",
           {"\"Name\"=\"sly\""},
           {"\"VendorID\"=\"DNTRX-14\"", "\"ModuleID\"=\"RUNPROG\\\\RUNPROGRAM\"",
            "\"ActionID\"=\"x\""}}},
         1,
         false,
         "cannot name part of an action type",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "REGEDIT4\r\n\r\n";
        int line = 3, badLine = 0;
        for (size_t j = 0; j < c.jobs.size(); ++j) {
            const FileJob& job = c.jobs[j];
            if (j == c.bad) badLine = line;
            text += "[" + kJobsKey + job.id + "]\r\n";
            for (const std::string& v : job.values) text += v + "\r\n";
            text += "\r\n";
            line += 2 + static_cast<int>(job.values.size());
            if (job.action.empty()) continue;
            if (j == c.bad && c.inAction) badLine = line;
            text += "[" + kJobsKey + job.id + "\\A00000001]\r\n";
            for (const std::string& v : job.action) text += v + "\r\n";
            text += "\r\n";
            line += 2 + static_cast<int>(job.action.size());
        }
        const std::string file = dir / "jobs.reg";
        WriteFile(file, text);
        std::vector<std::string> args{"import", file};
        if (c.replace) args.insert(args.begin() + 1, "--replace");
        EXPECT_EQ(Zk40(args, &out), 1) << out.substr(0, 2000);
        EXPECT_NE(out.find(c.says), std::string::npos) << out.substr(0, 2000);
        EXPECT_NE(out.find("line " + std::to_string(badLine) + ": job " + c.jobs[c.bad].id),
                  std::string::npos)
            << out.substr(0, 2000);
        EXPECT_NE(out.find("nothing was imported"), std::string::npos) << out.substr(0, 2000);
        EXPECT_LT(out.size(), 2000u) << "the message names the job, it does not repeat it whole";
        EXPECT_EQ(RawControl(out), "");
        EXPECT_EQ(JobCount(), 1u);
        EXPECT_EQ(KeysNamed("kept"), keptKeys);
    }
    // The job that stood beside the bad ones is taken on its own.
    const std::string file = dir / "fine.reg";
    WriteFile(file, "REGEDIT4\r\n\r\n[" + kJobsKey + fine.id + "]\r\n" + fine.values[0] + "\r\n" +
                        fine.values[1] + "\r\n\r\n[" + kJobsKey + fine.id + "\\A00000001]\r\n" +
                        fine.action[0] + "\r\n" + fine.action[1] + "\r\n" + fine.action[2] +
                        "\r\n");
    EXPECT_EQ(Zk40({"import", file}, &out), 0) << out;
    EXPECT_EQ(Job("fine").GetDword("SchedType"), 5u);
}

// Names, action texts, status lines and the output a program printed reach
// the terminal with their controls written out, and --json stays JSON.
TEST_F(Zk40Fixture, ListShowLogAndRunWriteControlCharactersOut) {
    std::string out;
    // A job whose program prints an escape sequence, a C1 control and a
    // byte that is no UTF-8, and whose action name holds a title change.
    ASSERT_EQ(Zk40({"add", "noisy", "--kind", "manually", "--action-name", "act\x1b]0;owned\x07",
                    "--", "/bin/sh", "-c",
                    "printf 'a\\033[2Jb\\n\\302\\233c\\n\\377d\\n'; echo 'x\x1b[31m' >&2; exit 1"},
                   &out),
              0)
        << out;
    // A name such as an older import could leave in the store.
    ASSERT_EQ(Zk40({"add", "evil", "--kind", "manually", "--", "/bin/true"}, &out), 0) << out;
    const std::string evil = "evil\x1b[2J\xc2\x9b\xff";
    ASSERT_EQ(Job("evil").SetString("Name", evil), kRegOk);
    ChildProcess p = StartInstance();
    EXPECT_EQ(Zk40({"run", "noisy", "--wait"}, &out), 1) << out;
    EXPECT_EQ(RawControl(out), "");
    EXPECT_NE(out.find("act\\x1B]0;owned\\x07"), std::string::npos) << out;
    struct Look {
        std::vector<std::string> args;
        std::string shows;
        int exitCode = 0;
    };
    const std::vector<Look> looks = {
        {{"list"}, "evil\\x1B[2J\\u009B\\xFF"},
        {{"show", evil}, "Job:        evil\\x1B[2J\\u009B\\xFF"},
        {{"show", "noisy"}, "act\\x1B]0;owned\\x07"},
        // The module itself keeps no escape character in an output line;
        // the rest is for zk40 to write out.
        {{"log", "noisy"}, "| \\u009Bc\n     | \\xFFd\n"},
        {{"log", "noisy"}, "act\\x1B]0;owned\\x07"},
        {{"show", "evi"}, "did you mean \"evil\\x1B[2J\\u009B\\xFF\"", 1},
    };
    for (const Look& l : looks) {
        SCOPED_TRACE(l.args[0]);
        EXPECT_EQ(Zk40(l.args, &out), l.exitCode) << out;
        EXPECT_EQ(RawControl(out), "");
        EXPECT_NE(out.find(l.shows), std::string::npos) << out;
    }
    ASSERT_EQ(Zk40({"list", "--json"}, &out), 0) << out;
    EXPECT_EQ(RawControl(out), "");
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << out;
    QStringList names;
    for (const QJsonValue& v : doc.array()) names << v.toObject().value("name").toString();
    // The controls come back as they are; the byte that is no text as \xFF.
    EXPECT_TRUE(names.contains(QString::fromUtf8("evil\x1b[2J\xc2\x9b\\xFF"))) << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// An action type identifier with the store's separator in a part, or with a
// part left empty, would reach another key of the catalogue: it is refused
// by zk40, and by the running program when a client sends it itself.
TEST_F(Zk40Fixture, TypeIdentifiersWithSeparatorsOrEmptyPartsAreRefused) {
    TestTypeInCatalogue();
    const std::vector<std::string> bad = {"DNTRX-14:RUNPROG\\RUNPROGRAM:",
                                          "DNTRX-14:RUNPROG:RUNPROGRAM\\",
                                          "ZKTEST\\TESTMOD:TESTACT:x",
                                          "ZKTEST::TESTACT",
                                          ":TESTMOD:TESTACT",
                                          "ZKTEST:TESTMOD:",
                                          "ZKTEST:TESTMOD:TESTACT:x"};
    auto catalogue = [&] {
        std::string text, error;
        EXPECT_TRUE(FormatKeyTree(*app->Store(), TRegKey(app->product, "actions").Id(),
                                  "HKEY_CURRENT_USER\\actions", &text, &error))
            << error;
        return text;
    };
    std::string out;
    ASSERT_EQ(Zk40({"add", "job", "--kind", "manually", "--", "/bin/true"}, &out), 0) << out;
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "program running" : "no program");
        ChildProcess p;
        if (running) p = StartInstance();
        const std::string before = catalogue();
        for (const std::string& type : bad) {
            SCOPED_TRACE(type);
            for (const char* verb : {"load", "unload"}) {
                EXPECT_EQ(Zk40({"types", verb, type}, &out), 2) << out;
                EXPECT_NE(out.find("action type"), std::string::npos) << out;
            }
            EXPECT_EQ(Zk40({"action", "add", "job", "--type", type}, &out), 2) << out;
            if (running) {
                // Sent by hand, past zk40's own check.
                for (bool load : {true, false}) {
                    InstanceAnswer a =
                        SendInstanceRequest(paths.runtimeDir, MakeTypesRequest(load, {type}));
                    EXPECT_EQ(a.kind, InstanceAnswer::Kind::Refused) << a.text;
                    EXPECT_NE(a.text.find("nothing was changed"), std::string::npos) << a.text;
                }
            }
            EXPECT_EQ(catalogue(), before);
        }
        EXPECT_EQ(Job("job").GetDword("NumActions"), 1u);
        if (running) {
            p.Signal(SIGTERM);
            EXPECT_EQ(p.Wait(30000), 0) << p.Output();
        }
    }
}

// A date given with --at that the scheduler cannot keep is named for what
// is wrong with it, not taken for a missing one or for a typing slip.
TEST_F(Zk40Fixture, AtSaysWhatIsWrongWithTheDateOrTime) {
    std::string out;
    ASSERT_EQ(Zk40({"add", "once", "--kind", "once", "--at", "2030-06-01 10:00", "--", "/bin/true"},
                   &out),
              0)
        << out;
    const StoreTime time = TRegTime::Read(Job("once"), "Time", 0);
    const std::string range = "from 1901-01-01 00:01 to 2199-12-31 23:59";
    struct Case {
        std::string at;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"1901-01-01 00:00", range},
        {"1900-12-31 23:59", range},
        {"2200-01-01 00:00", range},
        {"10000-01-01 10:00", range},
        {"2026-02-30 10:00", "February 2026 has 28 days"},
        {"2024-04-31", "April 2024 has 30 days"},
        {"2026-13-01 10:00", "there is no month 13"},
        {"2026-01-01 25:00", "25:00 is no time of day: hours go from 00 to 23"},
        {"2026-01-01 10:75", "10:75 is no time of day: minutes go from 00 to 59"},
        {"24:00", "24:00 is no time of day: hours go from 00 to 23"},
        {"next tuesday", "--at takes HH:MM or 'YYYY-MM-DD HH:MM'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"add", "x", "--kind", "once", "--at", c.at, "--",
                                       "/bin/true"},
              std::vector<std::string>{"edit", "once", "--at", c.at},
              std::vector<std::string>{"next", "--kind", "once", "--at", c.at}}) {
            EXPECT_EQ(Zk40(args, &out), 2) << args[0] << ": " << out;
            EXPECT_NE(out.find(c.says), std::string::npos) << args[0] << ": " << out;
        }
    }
    EXPECT_EQ(JobCount(), 1u);
    EXPECT_EQ(TRegTime::Read(Job("once"), "Time", 0), time);
    // The ends of the range are taken.
    for (const char* at : {"1901-01-01 00:01", "2037-02-04 23:59"})
        EXPECT_EQ(Zk40({"edit", "once", "--at", at}, &out), 0) << at << ": " << out;
}

}  // namespace
