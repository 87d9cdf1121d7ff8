/*
 * Checks how VelmoSettings reads its JSON settings file. A missing file gives the defaults. A good
 * file sets each key. A bad one is refused with an exact message, leaves the target unchanged and
 * never quotes the credential. The tests also cover root ownership and permission rules, the
 * wiping of the credential when the object is destroyed, reading logDirectory alone, the shipped
 * example, and the VELMO_CONFIG override of the path. The SettingsFile fixture gives each test its
 * own fresh temporary folder. The file inside it exists only once write is called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Settings.h"

namespace {

class SettingsFile : public ::testing::Test {
protected:
    // mkdtemp makes a new folder readable only by us. path is only a name until write creates the
    // file, which is what MissingFileGivesDefaults relies on.
    void SetUp() override {
        char pattern[] = "/tmp/velmo-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/velmo.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The temporary ofstream is flushed and closed at the end of its statement, before chmod. The
    // mode defaults to 0600.
    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string dir, path;
};

}  // namespace

// A missing file is not an error: LoadFile puts the defaults back over the "changed" host. The
// defaults are a connect timeout of 30, a stall timeout of 60, and an empty credential and log
// folder.
TEST_F(SettingsFile, MissingFileGivesDefaults) {
    VelmoSettings s;
    s.backendHost = "changed";
    ASSERT_TRUE(VelmoSettings::LoadFile(path, false, s).ok());
    EXPECT_EQ(s.backendHost, VelmoSettings().backendHost);
    EXPECT_EQ(s.connectTimeoutSeconds, 30);
    EXPECT_EQ(s.stallTimeoutSeconds, 60);
    EXPECT_TRUE(s.backendCredential.empty());
    EXPECT_TRUE(s.logDirectory.empty());
}

// The line break inside the raw string is JSON whitespace, not part of any value.
TEST_F(SettingsFile, ReadsEveryKey) {
    write(R"({"backendHost":"api.test","backendCredential":"u:p","caFile":"/ca.pem",
              "connectTimeoutSeconds":5,"stallTimeoutSeconds":7,"logDirectory":"/l","captureDirectory":"/c"})");
    VelmoSettings s;
    ASSERT_TRUE(VelmoSettings::LoadFile(path, false, s).ok());
    EXPECT_EQ(s.backendHost, "api.test");
    EXPECT_EQ(s.backendCredential, "u:p");
    EXPECT_EQ(s.caFile, "/ca.pem");
    EXPECT_EQ(s.connectTimeoutSeconds, 5);
    EXPECT_EQ(s.stallTimeoutSeconds, 7);
    EXPECT_EQ(s.logDirectory, "/l");
    EXPECT_EQ(s.captureDirectory, "/c");
}

// Five kinds of refusal: not JSON, an array, a host given as a number, a zero timeout, and a
// timeout given as a string. After each one s still holds "kept", so a refused load writes
// nothing. Every text contains "secret", so its absence from the message shows that no part of the
// text is quoted.
TEST_F(SettingsFile, RejectionsLeaveTargetAndNeverQuoteTheSecret) {
    const char* bad[] = {
        "not json backendCredential=secret:xyz",
        R"(["secret:xyz"])",
        R"({"backendCredential":"secret:xyz","backendHost":5})",
        R"({"backendCredential":"secret:xyz","connectTimeoutSeconds":0})",
        R"({"backendCredential":"secret:xyz","stallTimeoutSeconds":"60"})",
    };
    for (const char* text : bad) {
        write(text);
        VelmoSettings s;
        s.backendHost = "kept";
        OperationResult r = VelmoSettings::LoadFile(path, false, s);
        EXPECT_FALSE(r.ok()) << text;
        EXPECT_EQ(s.backendHost, "kept") << text;
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    }
}

// What the administrator reads: where a text stops being JSON (never a quote
// of it), "not a JSON object" only for JSON of another kind, and the name of
// a key that is none of the settings.
TEST_F(SettingsFile, RefusalsSayWhatIsWrongAndWhere) {
    struct Case {
        std::string text;
        std::string reason;  // after "Settings file <path> "
    };
    // Columns count from 1 at the failing byte. In the \x01 case, "{" is 1, the key with its
    // quotes fills 2 to 20, ":" is 21, the opening quote is 22 and "secret:" fills 23 to 29, so
    // \x01 is at column 30. Keys longer than 64 characters are cut to 64 and followed by "...".
    const std::vector<Case> cases = {
        {R"({ "backendHost": "x",)", "is not valid JSON (line 1, column 22: the text ends early)"},
        {"{ \"backendHost\": \"x\",\n", "is not valid JSON (line 2, column 1: the text ends early)"},
        {"", "is not valid JSON (line 1, column 1: the text ends early)"},
        {"{\n  \"backendHost\": \"x\",\n  \"caFile\" \"/ca.pem\"\n}", "is not valid JSON (line 3, column 20)"},
        {"{\"backendCredential\":\"secret:xyz\"}}", "is not valid JSON (line 1, column 35)"},
        {"{\"backendCredential\":\"secret:\x01xyz\"}", "is not valid JSON (line 1, column 30)"},
        {R"({"connectTimeoutSeconds":1e999})", "is not valid JSON (a number out of range)"},
        {R"(["secret:xyz"])", "is not a JSON object"},
        {"42", "is not a JSON object"},
        {"null", "is not a JSON object"},
        {R"({"backendHots":"api.test"})", "holds an unknown setting \"backendHots\""},
        {R"({"backendCredential":"secret:xyz","logdirectory":"/l"})", "holds an unknown setting \"logdirectory\""},
        {"{\"" + std::string(100, 'k') + "\":1}", "holds an unknown setting \"" + std::string(64, 'k') + "...\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        VelmoSettings s;
        s.backendHost = "kept";
        OperationResult r = VelmoSettings::LoadFile(path, false, s);
        EXPECT_FALSE(r.ok());
        // Every refusal reads "Settings file ", then the path, a space and the reason.
        EXPECT_EQ(r.message, "Settings file " + path + " " + c.reason);
        EXPECT_EQ(s.backendHost, "kept");
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        // The same text given directly gives the same answer.
        OperationResult parsed = VelmoSettings::ParseText(c.text, path, s);
        // ParseText gets the same path only for its message, so the two refusals must match word
        // for word.
        EXPECT_EQ(parsed.message, r.message);
    }
}

// With the second argument true, the file must be owned by root and writable by no group or other
// account. As root, a 0644 file owned by root passes. Mode 0664 fails, 0646 fails, and owner 65534
// at 0644 fails. Run as anyone else, the file is ours and fails. With false, none of these checks
// apply.
TEST_F(SettingsFile, OwnershipCheck) {
    write(R"({"backendHost":"api.test"})", 0644);
    VelmoSettings s;
    if (geteuid() == 0) {
        EXPECT_TRUE(VelmoSettings::LoadFile(path, true, s).ok());
        ASSERT_EQ(chmod(path.c_str(), 0664), 0);
        EXPECT_FALSE(VelmoSettings::LoadFile(path, true, s).ok());
        ASSERT_EQ(chmod(path.c_str(), 0646), 0);
        EXPECT_FALSE(VelmoSettings::LoadFile(path, true, s).ok());
        ASSERT_EQ(chown(path.c_str(), 65534, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        EXPECT_FALSE(VelmoSettings::LoadFile(path, true, s).ok());
    } else {
        EXPECT_FALSE(VelmoSettings::LoadFile(path, true, s).ok());  // owned by us, not root
    }
    EXPECT_TRUE(VelmoSettings::LoadFile(path, false, s).ok());
}

// The credential is wiped when the settings go: the short text that lives
// inside the object (no heap buffer) included. Read from storage of our own
// after the destructor ran, so nothing freed is touched.
TEST_F(SettingsFile, CredentialIsWipedOnDestruction) {
    write(R"({"backendCredential":"u:pw7"})");
    // The object lives in our own byte array, so its bytes can still be read after the destructor
    // runs.
    alignas(VelmoSettings) unsigned char storage[sizeof(VelmoSettings)];
    auto* s = new (storage) VelmoSettings();
    ASSERT_TRUE(VelmoSettings::LoadFile(path, false, *s).ok());
    ASSERT_EQ(s->backendCredential, "u:pw7");
    // The five bytes are found inside the object itself. This only happens when the string keeps
    // its text inline, which is the case this test is meant to cover.
    ASSERT_NE(std::search(storage, storage + sizeof storage, "u:pw7", "u:pw7" + 5), storage + sizeof storage);
    s->~VelmoSettings();
    EXPECT_EQ(std::search(storage, storage + sizeof storage, "u:pw7", "u:pw7" + 5), storage + sizeof storage);
}

// The log's reader takes logDirectory alone: the other keys, the credential
// among them, are neither kept nor checked.
TEST_F(SettingsFile, LogDirectoryIsReadAlone) {
    // A numeric credential and a zero connect timeout would make a full load fail.
    // LoadLogDirectory reads only logDirectory.
    write(R"({"backendCredential":5,"logDirectory":"/var/log/velmo","connectTimeoutSeconds":0})");
    // VELMO_CONFIG is saved and set back before the checks, so a failing check cannot leave it
    // changed for later tests.
    const char* old = std::getenv("VELMO_CONFIG");
    std::string saved = old ? old : "";
    setenv("VELMO_CONFIG", path.c_str(), 1);
    std::string directory;
    OperationResult r = VelmoSettings::LoadLogDirectory(directory);
    VelmoSettings all;
    OperationResult whole = VelmoSettings::Load(all);
    if (old) setenv("VELMO_CONFIG", saved.c_str(), 1); else unsetenv("VELMO_CONFIG");
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(directory, "/var/log/velmo");
    EXPECT_FALSE(whole.ok());  // the whole settings refuse the same file
}

// The example that ships is read as the service reads a file: every key,
// each with its default.
TEST(SettingsExample, HoldsEveryKeyWithItsDefault) {
    VelmoSettings s;
    s.backendHost = "changed";
    // VELMO_SETTINGS_EXAMPLE is a path given at build time. The file is read with the ownership
    // check off.
    OperationResult r = VelmoSettings::LoadFile(VELMO_SETTINGS_EXAMPLE, false, s);
    ASSERT_TRUE(r.ok()) << r.message;
    const VelmoSettings defaults;
    EXPECT_EQ(s.backendHost, defaults.backendHost);
    EXPECT_EQ(s.backendCredential, defaults.backendCredential);
    EXPECT_EQ(s.caFile, defaults.caFile);
    EXPECT_EQ(s.connectTimeoutSeconds, defaults.connectTimeoutSeconds);
    EXPECT_EQ(s.stallTimeoutSeconds, defaults.stallTimeoutSeconds);
    EXPECT_EQ(s.logDirectory, defaults.logDirectory);
    EXPECT_EQ(s.captureDirectory, defaults.captureDirectory);
    // Every key of the file, and no key twice.
    std::ifstream in(VELMO_SETTINGS_EXAMPLE);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t keys = 0;
    // Counts each quote followed by a colon, which ends every key. Seven is the number of fields
    // compared above, so no key is missing or repeated.
    for (size_t at = text.find("\":"); at != std::string::npos; at = text.find("\":", at + 1)) ++keys;
    EXPECT_EQ(keys, 7u);
}

TEST(SettingsPath, EnvironmentOverride) {
    const char* old = std::getenv("VELMO_CONFIG");
    std::string saved = old ? old : "";
    setenv("VELMO_CONFIG", "/tmp/other.conf", 1);
    EXPECT_EQ(VelmoSettings::Path(), "/tmp/other.conf");
    // An empty VELMO_CONFIG counts as unset and gives kDefaultPath.
    setenv("VELMO_CONFIG", "", 1);
    EXPECT_EQ(VelmoSettings::Path(), VelmoSettings::kDefaultPath);
    if (old) setenv("VELMO_CONFIG", saved.c_str(), 1); else unsetenv("VELMO_CONFIG");
}
