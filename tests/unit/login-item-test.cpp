#include "menubar/login-item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/runtime/paths.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// How a desktop reads the program back from Exec=: the string escapes first, then the quoting.
std::optional<std::string> programFromExec(std::string_view value) {
    std::string unescaped;
    // This pass has to cover the whole value before any quoting is read. For "/a\\"b" it turns the
    // two backslashes into one, and the second pass then reads \" as a plain quote, giving /a"b.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                unescaped += ' ';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case '\\':
                unescaped += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    // Size is tested first because front() and back() need a non-empty string, and because a
    // single quote character would otherwise pass as both the opening and the closing one.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
        return std::nullopt;
    }
    std::string program;
    // The bounds leave out the two outer quotes. They also keep each ++i below in range, as the
    // furthest it can reach is the closing quote.
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '"' || c == '`' || c == '$') return std::nullopt;  // must have been escaped
        if (c == '\\') {
            c = unescaped[++i];
            if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '%') {
            // A doubled percent sign gives one: c still holds '%' and is appended below, so
            // /100%%/x%%f reads back as /100%/x%f.
            if (unescaped[++i] != '%') return std::nullopt;  // a field code
        }
        program += c;
    }
    return program;
}

// Searching from the preceding line feed makes the key match only at the start of a line, so a key
// that merely ends in Exec is passed over.
std::string execLine(const std::string& entry) {
    std::size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    at += 6;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(LoginItem, ExecQuotesAndEscapesEveryPathSoThatItReadsBackUnchanged) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // The expected values are mostly raw strings, showing the bytes as stored. Quoting puts one
    // backslash before a quote, dollar, backtick or backslash, and the string escape doubles it:
    // /a$HOME is stored with two backslashes, and the single backslash in /a\b becomes four. Line
    // feed, tab and carriage return need just the string escape, and a percent sign is doubled.
    // The other shell characters and UTF-8 text pass unchanged.
    const Case cases[] = {
        {"/usr/bin/lumenveil", R"("/usr/bin/lumenveil")"},
        {"/opt/my apps/lumenveil", R"("/opt/my apps/lumenveil")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a`id`", R"("/a\\`id\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x%f", R"("/100%%/x%%f")"},
        {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
        {"/a'b;c|d&e>f<g~h*i?j#k(l)m", R"("/a'b;c|d&e>f<g~h*i?j#k(l)m")"},
        {"/home/j\u00f3zef/lumenveil", "\"/home/j\u00f3zef/lumenveil\""},
    };
    for (const Case& c : cases) {
        std::optional<std::string> exec = desktopEntryExec(c.program);
        ASSERT_TRUE(exec.has_value()) << c.program;
        EXPECT_EQ(*exec, c.exec) << c.program;
        EXPECT_EQ(exec->find('\n'), std::string::npos) << "one line: " << c.program;
        EXPECT_EQ(programFromExec(*exec), c.program);
    }
}

TEST(LoginItem, RefusesPathsThatADesktopEntryCannotCarry) {
    // These paths are empty, relative, hold an equals sign or a control character (0x01, 0x7f), or
    // are not valid UTF-8: 0xff occurs in no sequence, and 0xc3 lacks its second byte. The "b" is
    // joined on separately because a hex escape takes in the hex digits that follow, so "\x01b"
    // would be one character.
    for (std::string program :
         {std::string(""), std::string("lumenveil"), std::string("bin/lumenveil"),
          std::string("/opt/a=b/lumenveil"), std::string("/a\x01") + "b", std::string("/a\x7f"),
          std::string("/a\xff") + "b", std::string("/a\xc3")}) {
        EXPECT_EQ(desktopEntryExec(program), std::nullopt) << program;
        EXPECT_EQ(autostartEntry(program), std::nullopt) << program;
    }
}

TEST(LoginItem, AutostartEntryStartsTheProgramAtLogin) {
    std::optional<std::string> entry = autostartEntry("/opt/Lumen veil/lumenveil");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
    for (const char* line :
         {"\nType=Application\n", "\nName=Lumenveil\n", "\nIcon=org.lumenveil.Lumenveil\n",
          "\nX-GNOME-Autostart-enabled=true\n", "\nHidden=false\n",
          "\nX-KDE-autostart-after=panel\n", "\nX-LXQt-Need-Tray=true\n",
          "\nX-GNOME-Autostart-Delay=2\n"}) {
        EXPECT_NE(entry->find(line), std::string::npos) << line;
    }
    EXPECT_EQ(programFromExec(execLine(*entry)), "/opt/Lumen veil/lumenveil");
    EXPECT_TRUE(autostartEntryEnabled(*entry));
    // The session skips the entry once the program is gone; the path is a string value there.
    EXPECT_NE(entry->find("\nTryExec=/opt/Lumen veil/lumenveil\n"), std::string::npos);
    std::optional<std::string> odd = autostartEntry("/a\\b\nc");
    ASSERT_TRUE(odd.has_value());
    EXPECT_NE(odd->find("\nTryExec=/a\\\\b\\nc\n"), std::string::npos) << *odd;
}

TEST(LoginItem, EntryIsEnabledUnlessHiddenOrSwitchedOff) {
    struct Case {
        const char* content;
        bool enabled;
    };
    // Keys count only inside [Desktop Entry], and without that group the entry is off. Spaces
    // around the equals sign and CRLF line ends are accepted, a later Hidden replaces an earlier
    // one, and 0 switches off as false does. A value that is no boolean, such as maybe, leaves the
    // entry on.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\r\nHidden=true\r\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", false},
        {"[Desktop Entry]\n# Hidden=true\n", true},
        {"[Desktop Entry]\nHidden=true\nHidden=false\n", true},
        {"[Desktop Action quiet]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action quiet]\nHidden=true\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=maybe\n", true},
        {"", false},
        {"Exec=x\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(autostartEntryEnabled(c.content), c.enabled) << c.content;
    }
}

class AutostartLoginItemTest : public ::testing::Test {
protected:
    static mode_t modeOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    std::vector<std::string> namesIn(const std::string& path) const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(path)) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    // Declaration order matters here: folder is built from home and entry from folder, and members
    // are initialised from top to bottom. GoogleTest makes a new fixture for each test, so each
    // gets its own TemporaryFolder.
    test::TemporaryFolder home;
    std::string folder = home.file("config/autostart");
    std::string entry = folder + "/org.lumenveil.Lumenveil.desktop";
};

TEST_F(AutostartLoginItemTest, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    AutostartLoginItem item(folder, "/opt/Lumen veil/lumenveil");
    EXPECT_EQ(item.entryPath(), entry);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    mode_t previous = ::umask(077);  // the entry and its folder stay readable whatever it is
    std::string error;
    bool registered = item.registerItem(error);
    ::umask(previous);
    // The mask belongs to the whole process. It is put back before this assertion, because a
    // failed ASSERT leaves the test at once and later tests would inherit 077.
    ASSERT_TRUE(registered) << error;
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    EXPECT_EQ(test::readFile(entry), autostartEntry("/opt/Lumen veil/lumenveil"));
    // Mask 077 would cut a plain 0644 creation down to 0600, so this mode shows that registering
    // sets it regardless of the mask.
    EXPECT_EQ(modeOf(entry), 0644u);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"org.lumenveil.Lumenveil.desktop"})
        << "no temporary file left behind";

    ASSERT_TRUE(item.registerItem(error)) << "registering again rewrites it: " << error;
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    ASSERT_TRUE(item.unregisterItem(error)) << error;
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(item.unregisterItem(error)) << "an absent entry counts as removed: " << error;
}

TEST_F(AutostartLoginItemTest, CreatesTheMissingFolderReadableByAll) {
    AutostartLoginItem item(folder, "/usr/bin/lumenveil");
    mode_t previous = ::umask(022);
    std::string error;
    bool registered = item.registerItem(error);
    ::umask(previous);
    ASSERT_TRUE(registered) << error;
    EXPECT_EQ(modeOf(folder), 0755u);
}

TEST_F(AutostartLoginItemTest, AnEntryTheUserSwitchedOffIsNotRegisteredAndRegisteringRestoresIt) {
    ASSERT_TRUE(makeDirectories(folder, 0755));
    test::writeFile(entry,
                    "[Desktop Entry]\nType=Application\nExec=/usr/bin/lumenveil\n"
                    "X-GNOME-Autostart-enabled=false\n");
    AutostartLoginItem item(folder, "/usr/bin/lumenveil");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    std::string error;
    ASSERT_TRUE(item.registerItem(error)) << error;
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST_F(AutostartLoginItemTest, OnlyARegularEntryOrALinkToOneCountsAsRegistered) {
    ASSERT_TRUE(makeDirectories(folder, 0755));
    const std::string elsewhere = home.file("lumenveil.desktop");
    test::writeFile(elsewhere, *autostartEntry("/usr/bin/lumenveil"));
    AutostartLoginItem item(folder, "/usr/bin/lumenveil");

    ASSERT_EQ(::symlink(elsewhere.c_str(), entry.c_str()), 0);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // Read on the menu's thread: none of these may stall it or fill its memory.
    for (const char* device : {"/dev/zero", "/dev/tty"}) {
        // unlink() removes the link and not its target, and it has to come first because symlink()
        // fails on a name that exists.
        ASSERT_EQ(::unlink(entry.c_str()), 0);
        ASSERT_EQ(::symlink(device, entry.c_str()), 0);
        EXPECT_EQ(item.status(), LoginItemStatus::notRegistered) << device;
    }
    ASSERT_EQ(::unlink(entry.c_str()), 0);
    // Opening a pipe for reading normally waits for a writer. There is none here, so a status()
    // that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered) << "named pipe";
}

TEST_F(AutostartLoginItemTest, FailuresSayWhatWentWrongInOneSentence) {
    struct Case {
        const char* name;
        std::optional<std::string> executable;
        std::function<void()> prepare;
        bool unregister;
        std::string error;
    };
    // The parent of folder. Removing it clears whatever the previous case left, including the
    // plain file at folder's path, which would otherwise make the later makeDirectories() calls
    // fail.
    const std::string outside = home.file("config");
    const Case cases[] = {
        {"unknown executable", std::nullopt, [] {}, false,
         "Cannot tell where Lumenveil is installed, so it cannot start at login."},
        {"path with an equals sign", "/opt/a=b/lumenveil", [] {}, false,
         "Lumenveil cannot start at login from /opt/a=b/lumenveil: an autostart entry cannot "
         "name that path."},
        {"folder is a file", "/usr/bin/lumenveil",
         [&] {
             ASSERT_TRUE(makeDirectories(outside, 0755));
             test::writeFile(folder, "");
         },
         false, "Cannot create the folder " + folder + ": Not a directory."},
        {"entry is a folder", "/usr/bin/lumenveil",
         [&] { ASSERT_TRUE(makeDirectories(entry + "/inside", 0755)); }, false,
         "Cannot write the autostart entry " + entry + ": Is a directory."},
        {"entry is a folder that cannot be removed", "/usr/bin/lumenveil",
         [&] { ASSERT_TRUE(makeDirectories(entry + "/inside", 0755)); }, true,
         "Cannot remove the autostart entry " + entry + ": Is a directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outside);
        c.prepare();
        AutostartLoginItem item(folder, c.executable);
        std::string error;
        EXPECT_FALSE(c.unregister ? item.unregisterItem(error) : item.registerItem(error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
        // The guard is needed because namesIn() throws where the folder is missing or is a file.
        // The loop then checks that a failed write left no temporary file.
        if (std::filesystem::is_directory(folder)) {
            for (const std::string& name : namesIn(folder)) {
                EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
            }
        }
    }
}

TEST_F(AutostartLoginItemTest, ForThisUserUsesTheConfigHomeAndThisExecutable) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the next setenv() may invalidate the pointer from getenv(). The
    // optional keeps an unset variable apart from an empty one, so the right state is restored.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    AutostartLoginItem item = AutostartLoginItem::forThisUser();
    if (previous) {
        ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // The variable is already restored here, so these paths hold only if forThisUser() worked out
    // the folder when it was called.
    EXPECT_EQ(item.folder(), folder);
    EXPECT_EQ(item.entryPath(), entry);
    std::string error;
    ASSERT_TRUE(item.registerItem(error)) << error;
    std::optional<std::string> self = executablePath();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(programFromExec(execLine(test::readFile(entry))), *self);
}

TEST(LoginItem, RowsFollowTheReportedStatus) {
    constexpr const char* kPlain = "Launch at Login";
    constexpr const char* kApproval = "Launch at Login \u2014 Approval Needed";
    struct Case {
        LoginItemStatus status;
        bool changing;
        LoginRows rows;
    };
    using S = LoginSwitchState;
    // An unknown status, here 7, gives the same row as notRegistered. A change in progress clears
    // the third value, the one that enables the switch, and leaves title, state and the last flag
    // as the status sets them; that flag is true for requiresApproval alone.
    const Case cases[] = {
        {LoginItemStatus::notRegistered, false, {kPlain, S::off, true, false}},
        {LoginItemStatus::enabled, false, {kPlain, S::on, true, false}},
        {LoginItemStatus::requiresApproval, false, {kApproval, S::mixed, true, true}},
        {LoginItemStatus::notFound, false, {kPlain, S::off, true, false}},
        {static_cast<LoginItemStatus>(7), false, {kPlain, S::off, true, false}},
        {LoginItemStatus::enabled, true, {kPlain, S::on, false, false}},
        {LoginItemStatus::requiresApproval, true, {kApproval, S::mixed, false, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loginRows(c.status, c.changing), c.rows)
            << static_cast<int>(c.status) << " changing " << c.changing;
    }
}

TEST(LoginItem, ChoosingTheSwitchUnregistersWhenEnabledOrAwaitingApproval) {
    EXPECT_FALSE(loginChoiceUnregisters(LoginItemStatus::notRegistered));
    EXPECT_TRUE(loginChoiceUnregisters(LoginItemStatus::enabled));
    EXPECT_TRUE(loginChoiceUnregisters(LoginItemStatus::requiresApproval));
    EXPECT_FALSE(loginChoiceUnregisters(LoginItemStatus::notFound));
    EXPECT_FALSE(loginChoiceUnregisters(static_cast<LoginItemStatus>(-1)));
}

TEST(LoginItem, LoginSettingsOpenTheAutostartFolderWithoutAShell) {
    EXPECT_EQ(openLoginSettingsCommand("/home/a b/.config/autostart"),
              (std::vector<std::string>{"xdg-open", "/home/a b/.config/autostart"}));
}

// Stands in for the file system. It records each request and leaves current alone, so a test that
// needs a new status after a change has to set it itself.
class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return current; }
    bool registerItem(std::string& error) override { return change("register", error); }
    bool unregisterItem(std::string& error) override { return change("unregister", error); }

    LoginItemStatus current = LoginItemStatus::notRegistered;
    // While set, each change fails with this text; while empty, changes succeed and error is left
    // untouched.
    std::optional<std::string> failure;
    std::vector<std::string> calls;

private:
    bool change(const std::string& call, std::string& error) {
        calls.push_back(call);
        if (failure) error = *failure;
        return !failure;
    }
};

TEST(LoginSwitch, EachChoiceMakesTheChangeTheStatusCallsFor) {
    struct Case {
        LoginItemStatus status;
        const char* call;
    };
    const Case cases[] = {
        {LoginItemStatus::notRegistered, "register"},
        {LoginItemStatus::enabled, "unregister"},
        {LoginItemStatus::requiresApproval, "unregister"},
        {LoginItemStatus::notFound, "register"},
    };
    for (const Case& c : cases) {
        FakeLoginItem service;
        service.current = c.status;
        LoginSwitch loginSwitch(service);
        ASSERT_TRUE(loginSwitch.begin());
        EXPECT_EQ(loginSwitch.finish(), std::nullopt);
        EXPECT_EQ(service.calls, std::vector<std::string>{c.call}) << static_cast<int>(c.status);
        EXPECT_FALSE(loginSwitch.changing());
    }
}

TEST(LoginSwitch, ASecondChoiceDuringAChangeStartsNothing) {
    FakeLoginItem service;
    LoginSwitch loginSwitch(service);
    ASSERT_TRUE(loginSwitch.begin());
    EXPECT_TRUE(loginSwitch.changing());
    EXPECT_FALSE(loginSwitch.rows().enabled);
    // A refused begin() adds nothing to the pending change, so the first finish() makes the one
    // call and the second has nothing to do.
    EXPECT_FALSE(loginSwitch.begin());
    EXPECT_EQ(loginSwitch.finish(), std::nullopt);
    EXPECT_EQ(loginSwitch.finish(), std::nullopt) << "the second choice left nothing to finish";
    EXPECT_EQ(service.calls, std::vector<std::string>{"register"});
    EXPECT_TRUE(loginSwitch.rows().enabled);
}

TEST(LoginSwitch, StatusIsReadAgainWhenTheChangeRuns) {
    FakeLoginItem service;
    LoginSwitch loginSwitch(service);
    ASSERT_TRUE(loginSwitch.begin());
    // begin() ran while the item was notRegistered. Acting on that earlier status would register
    // again, yet the call expected is the one for the current status.
    service.current = LoginItemStatus::enabled;  // registered elsewhere in the meantime
    EXPECT_EQ(loginSwitch.finish(), std::nullopt);
    EXPECT_EQ(service.calls, std::vector<std::string>{"unregister"});
}

TEST(LoginSwitch, AFailureEndsTheChangeWithTheMessageForTheMenu) {
    FakeLoginItem service;
    service.current = LoginItemStatus::enabled;
    service.failure = "Cannot remove the autostart entry /x:\nPermission denied.";
    LoginSwitch loginSwitch(service);
    ASSERT_TRUE(loginSwitch.begin());
    EXPECT_EQ(loginSwitch.finish(),
              "Login setting failed: Cannot remove the autostart entry /x:\nPermission denied.");
    EXPECT_FALSE(loginSwitch.changing());
    EXPECT_EQ(loginSwitch.rows(), loginRows(LoginItemStatus::enabled, false));
    EXPECT_TRUE(loginSwitch.begin()) << "the next choice starts a new change";
}

}  // namespace
}  // namespace lv
