// The outside signing clients' configuration, over install folders built in temporary
// folders: a scripted process list stands for the running clients, and every test has its
// own remembered folders.
#include <gtest/gtest.h>
#include <iconv.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "IntPro.h"
#include "KvBase64.h"
#include "KvClock.h"
#include "KvText.h"
#include "RecordingLogSink.h"
#include "TempDir.h"
#include "TestPki.h"
#include "U_CAdES_JSON.h"
#include "U_Gate_CryptLib.h"
#include "U_LogFile.h"

extern char** environ;

namespace dravik {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// UTF-8 text in code page 1251, as the clients write their files.
std::string Cp1251(std::string_view utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  const std::size_t result = iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return {};
  out.resize(out.size() - outLeft);
  return out;
}

// A process list of the test's making: program file name (any case) to program path.
class TScriptedProcesses final : public IProcessFinder {
 public:
  void Run(const std::string& name, const std::string& path) {
    std::lock_guard lock(lock_);
    running_[LowerCase(name)] = path;
  }
  void StopAll() {
    std::lock_guard lock(lock_);
    running_.clear();
  }
  std::string ProgramPathOf(std::string_view fileName) const override {
    std::lock_guard lock(lock_);
    const auto found = running_.find(LowerCase(fileName));
    return found == running_.end() ? std::string() : found->second;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> running_;
};

// Sets an environment variable for the scope and puts the old value back.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kRMClientIni = Cp1251(
    "[Подпись]\r\n"
    "Main_PSEDIR(17)=keys\\main\r\n"
    "Main_PRVKEY(16)=C:\\Secret\\main.key\r\n"
    "Main_CERT(16)=RUTOKEN2:main\r\n"
    "Other=1\r\n"
    "second_psedir(17)=\\Shared\\second\r\n"
    "second_CERT(16)=certs\\..\\second.cer\r\n");

class IntProTest : public ::testing::Test {
 protected:
  void SetUp() override { previousLoger_ = HostLoger.exchange(&loger_); }
  void TearDown() override { HostLoger.store(previousLoger_); }

  // An install folder of the test's root, with a trailing '/'.
  std::string Folder(std::string_view name) const {
    fs::create_directories(dir_ / name);
    return dir_ / name + "/";
  }
  std::string Write(std::string_view name, std::string_view bytes) const {
    return dir_.Write(name, bytes);
  }
  TInterProConfig Config() { return TInterProConfig(processes_, lastRMClient_, lastInterPro_); }
  // Whether a message record with exactly this text was written.
  bool Logged(std::string_view text) const {
    const std::string value = "Value: " + std::string(text);
    for (const testing::TRecord& record : sink_.Find(text)) {
      if (record.details == value || record.details.starts_with(value + "\r\n")) return true;
    }
    return false;
  }

  // The texts of the last `count` message records that begin with `prefix`, in order.
  Strings LastMessages(std::string_view prefix, std::size_t count) const {
    const std::vector<testing::TRecord> found = sink_.Find(prefix);
    Strings texts;
    for (std::size_t i = found.size() - std::min(count, found.size()); i < found.size(); ++i) {
      std::string text = found[i].details.substr(std::string_view("Value: ").size());
      texts.push_back(text.substr(0, text.find("\r\n")));
    }
    return texts;
  }

  testing::TempDir dir_;
  TScopedEnv wine_{"WINEPREFIX", dir_ / "wine"};
  TScriptedProcesses processes_;
  TRememberedDir lastRMClient_;
  TRememberedDir lastInterPro_;
  testing::TRecordingSink sink_;
  TSystemClock clock_;
  THostLoger loger_{sink_, clock_};
  THostLoger* previousLoger_ = nullptr;
};

TEST(ContextNameFromKey, StripsTheKeyFolderSuffixWithoutCaseOnly) {
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"Main_PSEDIR(17)", "Main"},
      {"Main_psedir(17)", "Main"},
      {"_PSEDIR(17)", ""},
      {"X_PSEDIR(17)", "X"},
      {"Main_PRVKEY(16)", ""},
      {"Main_PSEDIR(17)x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContextNameFromKey(c.key), c.name) << c.key;
  }
}

TEST_F(IntProTest, ExpandClientPath_MakesValuesAbsoluteOnTheRightDrive) {
  const std::string wine = dir_ / "wine/dosdevices/";
  const std::string onDrive = wine + "c:/Program Files/RM/";
  const struct {
    const char* value;
    std::string installDir;
    std::string expected;
  } cases[] = {
      {"keys\\a.key", "/opt/rm/", "/opt/rm/keys/a.key"},
      {"keys/./sub/../a.key", "/opt/rm/", "/opt/rm/keys/a.key"},
      {"..\\..\\..\\..\\x.key", "/opt/rm/", "/x.key"},
      {"C:\\Keys\\cert.cer", "/opt/rm/", wine + "c:/Keys/cert.cer"},
      {"d:keys\\a.key", "/opt/rm/", wine + "d:/keys/a.key"},
      {"\\Keys\\a.key", onDrive, wine + "c:/Keys/a.key"},
      {"\\Keys\\a.key", "/opt/rm/", "/Keys/a.key"},
      // A folder on a drive of another prefix takes that prefix's drives.
      {"D:\\k.key", "/home/u/other/dosdevices/c:/RM/", "/home/u/other/dosdevices/d:/k.key"},
      {"\\k.key", "/home/u/other/dosdevices/c:/RM/", "/home/u/other/dosdevices/c:/k.key"},
      {"/etc/../home/a.key", "/opt/rm/", "/home/a.key"},
      {"", "/opt/rm/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandClientPath(c.value, c.installDir), c.expected) << c.value;
  }
}

TEST_F(IntProTest, RMClient_FoundThroughEitherProgram_ReadsItsContexts) {
  const struct {
    const char* name;
    const char* program;
    std::string programPath;  // as the process list gives it
    std::string installDir;   // as the configuration gives it
  } cases[] = {
      {"rmclient.exe native", "rmclient.exe", dir_ / "rm/rmclient.exe", dir_ / "rm/"},
      {"CWS.exe only", "CWS.exe", dir_ / "rm/CWS.exe", dir_ / "rm/"},
      {"under the compatibility layer", "rmclient.exe", "C:\\Program Files\\RM\\rmclient.exe",
       dir_ / "wine/dosdevices/c:/Program Files/RM/"},
  };
  fs::create_directories(dir_ / "wine/dosdevices/c:/Program Files");
  fs::create_directory_symlink(dir_ / "rm", dir_ / "wine/dosdevices/c:/Program Files/RM");
  const std::string iniFile = Write("rm/LC/Подпись.ini", kRMClientIni);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processes_.StopAll();
    processes_.Run(c.program, c.programPath);
    TInterProConfig config = Config();

    ASSERT_EQ(config.Initialize(""), kInterProFound);
    config.ReadConfig(0);

    EXPECT_TRUE(config.IsRMClient());
    EXPECT_EQ(config.InstallDir(), c.installDir);
    EXPECT_EQ(config.ConfigFiles().Lines(), Strings{c.installDir + "LC/Подпись.ini"});
    EXPECT_EQ(config.ContextsNumber(), 2);
    EXPECT_EQ(config.ContextNames().Lines(), (Strings{"Main", "second"}));
    config.ReadContext(1);
    EXPECT_EQ(config.Context().Name, "Main");
    EXPECT_EQ(config.Context().UsePSE, 1);
    EXPECT_EQ(config.Context().PSeDir, c.installDir + "keys/main");
    EXPECT_EQ(config.Context().PSeSecretKey, dir_ / "wine/dosdevices/c:/Secret/main.key");
    EXPECT_EQ(config.Context().Certificate, "RUTOKEN2:main");
    config.ReadContext(2);
    EXPECT_EQ(config.Context().Name, "second");
    EXPECT_EQ(config.Context().PSeSecretKey, "");
    EXPECT_EQ(config.Context().Certificate, c.installDir + "second.cer");
    EXPECT_EQ(lastRMClient_.Get(), c.installDir);
  }
  EXPECT_TRUE(Logged("FillContextListRMClient - add Main"));
  EXPECT_TRUE(Logged("ReadConfig - Names Count=2"));
  EXPECT_TRUE(Logged("FindRMClientCfg - Use config file " + dir_ / "rm/LC/Подпись.ini"));
}

TEST_F(IntProTest, ClientWinePrefix_ClientsOwnPrefixElseItsHomeElseTheProgramsOne) {
  const std::string own = dir_ / "wine";
  const struct {
    std::optional<std::string> winePrefix, home;
    std::string expected;
  } cases[] = {
      {"/c/pfx/", "/c/home", "/c/pfx"},           {"relative", "/c/home/", "/c/home/.wine"},
      {std::nullopt, "/c/home", "/c/home/.wine"}, {"", "", own},
      {std::nullopt, std::nullopt, own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientWinePrefix(c.winePrefix, c.home), c.expected) << c.expected;
  }
}

TEST_F(IntProTest, ClientProgramPath_KeepsTheClientsDriveHoweverItWasStarted) {
  // The client's prefix, with drive C: on its drive_c and Z: on the Linux root.
  const std::string prefix = dir_ / "client";
  fs::create_directories(prefix + "/drive_c/RM");
  fs::create_directories(prefix + "/dosdevices");
  fs::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
  fs::create_directory_symlink("/", prefix + "/dosdevices/z:");
  const std::string driveC = prefix + "/dosdevices/c:";
  const struct {
    const char* image;
    std::string cwd;
    std::string expected;
  } cases[] = {
      {"C:\\RM\\rmclient.exe", "", driveC + "/RM/rmclient.exe"},
      {"c:/RM/../RM/rmclient.exe", "", driveC + "/RM/rmclient.exe"},
      {"rmclient.exe", prefix + "/drive_c/RM", driveC + "/RM/rmclient.exe"},
      {".\\rmclient.exe", prefix + "/drive_c/RM/", driveC + "/RM/rmclient.exe"},
      {"rmclient.exe", dir_ / "elsewhere", dir_ / "elsewhere/rmclient.exe"},
      {"rmclient.exe", "", ""},
      {"rmclient.exe", "relative", ""},
      {"/opt/rm/rmclient.exe", "", "/opt/rm/rmclient.exe"},
      {"", "/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientProgramPath(c.image, c.cwd, prefix), c.expected) << c.image << " " << c.cwd;
  }
}

TEST_F(IntProTest, ResolveClientFile_MatchesEachComponentWithoutCaseExactFirst) {
  Write("rm/Keys/main.cer", "");
  Write("rm/Keys/Main.cer", "");
  Write("rm/Подпись/ключ.key", "");
  const std::string root = dir_.Path();
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {root + "/RM/KEYS/MAIN.CER", root + "/rm/Keys/Main.cer"},  // the first in name order
      {root + "/rm/Keys/main.cer", root + "/rm/Keys/main.cer"},
      {root + "/RM/ПОДПИСЬ/КЛЮЧ.KEY", root + "/rm/Подпись/ключ.key"},
      {root + "/rm/Keys/none.cer", root + "/rm/Keys/none.cer"},
      {root + "/rm/main.cer/Keys", root + "/rm/main.cer/Keys"},
      {"relative/Keys", "relative/Keys"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveClientFile(c.path), c.expected) << c.path;
  }
}

TEST_F(IntProTest, RMClient_SectionAndKeyNamesInCyrillicCapitals_AreFound) {
  Write("rm/LC/Подпись.ini", Cp1251("[ПОДПИСЬ]\r\n"
                                    "Иванов_PSEDIR(17)=keys\r\n"
                                    "ИВАНОВ_CERT(16)=main.cer\r\n"));
  processes_.Run("rmclient.exe", dir_ / "rm/rmclient.exe");
  TInterProConfig config = Config();
  ASSERT_EQ(config.Initialize(""), kInterProFound);

  config.ReadConfig(0);
  config.ReadContext(1);

  EXPECT_EQ(config.ContextNames().Lines(), Strings{"Иванов"});
  EXPECT_EQ(config.Context().Certificate, dir_ / "rm/main.cer");
}

TEST_F(IntProTest, RMClient_ConfigurationFileNameOfAnotherCase_IsFound) {
  Write("rm/lc/ПОДПИСЬ.INI", kRMClientIni);
  processes_.Run("rmclient.exe", dir_ / "rm/rmclient.exe");
  TInterProConfig config = Config();

  ASSERT_EQ(config.Initialize(""), kInterProFound);

  EXPECT_EQ(config.ConfigFiles().Lines(), Strings{dir_ / "rm/lc/ПОДПИСЬ.INI"});
}

TEST_F(IntProTest, InterPro_WithoutSelection_ReadsEveryCnfOfTheFolderOnly) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "[General]\r\nOther=1\r\n");
  for (const char* name : {"b.cnf", "a.cnf", "c.CNF"}) Write(std::string("ip/") + name, "");
  Write("ip/sub/d.cnf", "");
  Write("ip/notes.txt", "");
  processes_.Run("intpro.exe", install + "intpro.exe");
  Strings listed;  // in the order the folder lists them
  for (const auto& entry : fs::directory_iterator(install)) {
    if (entry.is_regular_file() && EndsText(".cnf", entry.path().string()))
      listed.push_back(entry.path().string());
  }
  TInterProConfig config = Config();

  ASSERT_EQ(config.Initialize(""), kInterProFound);

  EXPECT_FALSE(config.IsRMClient());
  EXPECT_EQ(config.InstallDir(), install);
  EXPECT_EQ(config.ConfigFiles().Lines(), listed);
  EXPECT_EQ(config.ConfigCount(), 3);
  EXPECT_TRUE(Logged("FindInterProCfg - found 3 in " + install));
}

TEST_F(IntProTest, InterPro_SelectedConfiguration_IsTheOnlyOneReadAndStaysInTheFolder) {
  const std::string install = Folder("ip");
  Write("ip/Work.cnf", "");
  Write("ip/Other.cnf", "");
  Write("ip/Sub/D.cnf", "");
  Write("escape.cnf", "");
  processes_.Run("intpro.exe", install + "intpro.exe");
  const auto TrimRight = [](std::string folder) {
    folder.pop_back();
    return folder;
  };
  const struct {
    std::string general;
    int result;
    Strings files;
    std::string logged;
  } cases[] = {
      {"SelectConfig=0\r\nSelectedConfig=Work",
       kInterProFound,
       {install + "Work.cnf"},
       "FindInterProCfg - Use config file " + install + "Work.cnf"},
      {"SelectConfig=0\r\nSelectedConfig=work", kInterProFound, {install + "Work.cnf"}, ""},
      {"SelectConfig=0",
       kInterProNoConfig,
       {},
       "FindInterProCfg - parameter \"SelectedConfig\" not set in interpro.ini"},
      {"SelectConfig=0\r\nSelectedConfig=Missing",
       kInterProNoConfig,
       {},
       "FindInterProCfg - Config file not found " + install + "Missing.cnf"},
      // A sub-folder's file, each component found without letter case.
      {"SelectConfig=0\r\nSelectedConfig=sub\\d",
       kInterProFound,
       {install + "Sub/D.cnf"},
       "FindInterProCfg - Use config file " + install + "Sub/D.cnf"},
      {"SelectConfig=0\r\nSelectedConfig=SUB\\.\\\\d", kInterProFound, {install + "Sub/D.cnf"}, ""},
      // Nothing outside the install folder: a ".." component, or an absolute name.
      {"SelectConfig=0\r\nSelectedConfig=..\\escape",
       kInterProNoConfig,
       {},
       "FindInterProCfg - Config file not found " + install + "..\\escape.cnf"},
      {"SelectConfig=0\r\nSelectedConfig=../escape", kInterProNoConfig, {}, ""},
      {"SelectConfig=0\r\nSelectedConfig=sub\\..\\..\\escape", kInterProNoConfig, {}, ""},
      {"SelectConfig=0\r\nSelectedConfig=" + TrimRight(install) + "\\Work",
       kInterProNoConfig,
       {},
       "FindInterProCfg - Config file not found " + install + TrimRight(install) + "\\Work.cnf"},
      {"SelectConfig=0\r\nSelectedConfig=\\Work", kInterProNoConfig, {}, ""},
      {"SelectConfig=0\r\nSelectedConfig=C:Work", kInterProNoConfig, {}, ""},
      {"SelectConfig=1\r\nSelectedConfig=Work",
       kInterProFound,
       {install + "Other.cnf", install + "Work.cnf"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    Write("ip/interpro.ini", "[General]\r\n" + c.general + "\r\n");
    TInterProConfig config = Config();

    EXPECT_EQ(config.Initialize(""), c.result);

    Strings files = config.ConfigFiles().Lines();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged));
    }
  }
}

TEST_F(IntProTest, InterPro_Contexts_AreReadWithTheirDefaultsUpToTheLastSection) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "[General]\r\nSelectConfig=0\r\nSelectedConfig=Work\r\n");
  processes_.Run("intpro.exe", install + "intpro.exe");
  const struct {
    const char* number;
    std::int32_t contexts;
    const char* logged;
  } numbers[] = {{"2", 2, "2"}, {"1", 1, "1"},   {"x", 0, "0"},
                 {"", 0, "0"},  {"-3", 0, "-3"}, {"2147483647", 2, "2147483647"}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.number);
    Write("ip/Work.cnf", Cp1251(std::string("[SSL]\r\nContextsNumber=") + n.number +
                                "\r\n"
                                "[SSLContext1]\r\nName=Иванов\r\nUsePSE=abc\r\n"
                                "[SSLContext2]\r\nName=Second\r\nUsePSE=1\r\n"
                                "PSeDir=keys\r\nPSeSecretKey=IKEY\r\n"
                                "Certificate=C:\\certs\\second.cer\r\n"));
    TInterProConfig config = Config();
    ASSERT_EQ(config.Initialize(""), kInterProFound);

    config.ReadConfig(0);

    EXPECT_EQ(config.ContextsNumber(), n.contexts);
    EXPECT_TRUE(Logged(std::string("ReadConfig - ContextsNumber=") + n.logged));
  }
  TInterProConfig config = Config();
  ASSERT_EQ(config.Initialize(""), kInterProFound);
  config.ReadConfig(0);
  config.ReadContext(1);
  EXPECT_EQ(config.Context().Name, "Иванов");
  EXPECT_EQ(config.Context().UsePSE, 0);
  config.ReadContext(2);
  EXPECT_EQ(config.Context().Name, "Second");
  EXPECT_EQ(config.Context().UsePSE, 1);
  EXPECT_EQ(config.Context().PSeDir, install + "keys");
  EXPECT_EQ(config.Context().PSeSecretKey, "IKEY");
  EXPECT_EQ(config.Context().Certificate, dir_ / "wine/dosdevices/c:/certs/second.cer");
  config.ReadContext(3);  // beyond the file: every field empty again
  EXPECT_EQ(config.Context().Name, "");
  EXPECT_EQ(config.Context().Certificate, "");
}

// A file's context number, or its context names, beyond 1000 cost a listing no more than
// 1000 contexts: the number is logged as the file gives it, and the contexts after 1000 are
// left out with a record that follows it.
TEST_F(IntProTest, ReadConfig_ContextsPastTheBound_AreLeftOutWithARecordAfterTheCount) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "[General]\r\nSelectConfig=0\r\nSelectedConfig=Work\r\n");
  processes_.Run("intpro.exe", install + "intpro.exe");
  const std::string leftOut = "ReadConfig - contexts after 1000 left out";
  const struct {
    const char* number;
    std::vector<int> sections;
    std::int32_t contexts;
    bool leftOut;
  } cases[] = {
      {"2147483647", {1, 2147483647}, 1000, true},
      {"1001", {1, 1001}, 1000, true},
      {"1000", {1, 1001}, 1000, false},
      {"5000", {1, 3}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string cnf = std::string("[SSL]\r\nContextsNumber=") + c.number + "\r\n";
    for (const int k : c.sections)
      cnf += "[SSLContext" + std::to_string(k) + "]\r\nName=P" + std::to_string(k) + "\r\n";
    Write("ip/Work.cnf", cnf);
    TInterProConfig config = Config();
    ASSERT_EQ(config.Initialize(""), kInterProFound);

    config.ReadConfig(0);

    EXPECT_EQ(config.ContextsNumber(), c.contexts);
    Strings expected = {"ReadConfig - ContextsNumber=" + std::string(c.number)};
    if (c.leftOut) expected.push_back(leftOut);
    EXPECT_EQ(LastMessages("ReadConfig - ", expected.size()), expected);
  }

  const std::string rmClient = Folder("rm");
  std::string names = "[Подпись]\r\n";
  for (int k = 1; k <= 1001; ++k) names += "P" + std::to_string(k) + "_PSEDIR(17)=keys\r\n";
  Write("rm/LC/Подпись.ini", Cp1251(names));
  processes_.Run("rmclient.exe", rmClient + "rmclient.exe");
  TInterProConfig config = Config();
  ASSERT_EQ(config.Initialize(""), kInterProFound);

  config.ReadConfig(0);

  EXPECT_EQ(config.ContextsNumber(), 1000);
  EXPECT_EQ(config.ContextNames()[999], "P1000");
  EXPECT_EQ(LastMessages("ReadConfig - ", 2), (Strings{"ReadConfig - Names Count=1001", leftOut}));
  EXPECT_EQ(LastMessages("FillContextListRMClient - add ", 1),
            Strings{"FillContextListRMClient - add P1000"});
}

TEST_F(IntProTest, ReadConfig_OutOfRange_OpensNothingAndReadersGiveDefaults) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "");
  Write("ip/a.cnf", "[SSL]\r\nContextsNumber=1\r\n[S]\r\nK=7\r\n");
  processes_.Run("intpro.exe", install + "intpro.exe");
  TInterProConfig config = Config();
  ASSERT_EQ(config.Initialize(""), kInterProFound);
  config.ReadConfig(0);
  ASSERT_EQ(config.ReadInteger("S", "K", -1), 7);

  for (const int n : {1, -1}) {
    config.ReadConfig(n);

    EXPECT_EQ(config.Ini(), nullptr);
    EXPECT_EQ(config.ContextsNumber(), 0);
    EXPECT_EQ(config.ReadInteger("S", "K", -1), -1);
    EXPECT_EQ(config.ReadString("S", "K", "d"), "d");
  }
}

TEST_F(IntProTest, Initialize_NoClientOrNoConfiguration_AnswersTheInterProSearchCode) {
  const struct {
    const char* name;
    const char* program;
    int result;
  } cases[] = {
      {"nothing running", nullptr, kInterProNoInstallDir},
      {"RMClient without its file", "rmclient.exe", kInterProNoInstallDir},
      {"InterPro without its file", "intpro.exe", kInterProNoConfig},
  };
  const std::string empty = Folder("empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processes_.StopAll();
    if (c.program) processes_.Run(c.program, empty + c.program);
    TInterProConfig config = Config();

    EXPECT_EQ(config.Initialize(""), c.result);

    EXPECT_EQ(config.ConfigCount(), 0);
  }
  EXPECT_TRUE(Logged("FindRMClientCfg - file not found Подпись.ini"));
  EXPECT_TRUE(Logged("FindInterProCfg - file not found interpro.ini"));
}

TEST_F(IntProTest, Initialize_ClientGone_UsesTheRememberedFolderUntilItsFileDisappears) {
  const std::string install = Folder("rm");
  const std::string iniFile = Write("rm/LC/Подпись.ini", kRMClientIni);
  processes_.Run("CWS.exe", install + "CWS.exe");
  ASSERT_EQ(Config().Initialize(""), kInterProFound);
  processes_.StopAll();

  TInterProConfig second = Config();
  EXPECT_EQ(second.Initialize(""), kInterProFound);
  EXPECT_EQ(second.ConfigFiles().Lines(), Strings{iniFile});
  EXPECT_TRUE(Logged("FindRMClientCfg - try to use last InstallDir " + install));

  fs::remove(iniFile);
  EXPECT_EQ(Config().Initialize(""), kInterProNoInstallDir);
  EXPECT_EQ(lastRMClient_.Get(), "");
  const std::size_t tries = sink_.Find("FindRMClientCfg - try to use last InstallDir").size();
  EXPECT_EQ(Config().Initialize(""), kInterProNoInstallDir);
  EXPECT_EQ(sink_.Find("FindRMClientCfg - try to use last InstallDir").size(), tries);
}

TEST_F(IntProTest, Initialize_SearchRoot_FindsTheProgramInItsTree) {
  Write("tree/a/b/RMClient.exe", "");
  Write("tree/a/b/LC/Подпись.ini", kRMClientIni);
  TInterProConfig config = Config();

  EXPECT_EQ(config.Initialize(dir_ / "tree"), kInterProFound);

  EXPECT_EQ(config.InstallDir(), dir_ / "tree/a/b/");
  EXPECT_TRUE(Logged("FindRMClientInstallDir - Search in " + dir_ / "tree"));
}

TEST_F(IntProTest, Listing_FilesThatAreNoFiles_NeitherHangNorFail) {
  const std::string install = Folder("ip");
  fs::create_directory(install + "interpro.ini");  // a folder of that name
  processes_.Run("intpro.exe", install + "intpro.exe");
  EXPECT_EQ(Config().Initialize(""), kInterProNoConfig);

  fs::remove(install + "interpro.ini");
  Write("ip/interpro.ini", "");
  ASSERT_EQ(::mkfifo((install + "pipe.cnf").c_str(), 0600), 0);
  TInterProConfig config = Config();
  ASSERT_EQ(config.Initialize(""), kInterProFound);
  config.ReadConfig(0);
  EXPECT_EQ(config.ContextsNumber(), 0);
}

TEST_F(IntProTest, SystemProcessFinder_FindsARunningProgramByFileName) {
  const std::string name = "DravikIntProProbe" + std::to_string(::getpid()) + ".exe";
  const std::string program = Write(name, "");
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  char arg0[] = "probe";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 200 && SystemProcessFinder().ProgramPathOf(name).empty(); ++i)
    ::usleep(10000);

  EXPECT_EQ(SystemProcessFinder().ProgramPathOf(UpperCase(name)), program);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(SystemProcessFinder().ProgramPathOf(name), "");
}

TEST_F(IntProTest, Initialize_Concurrent_ListingsShareTheRememberedFolders) {
  const std::string rm = Folder("rm");
  Write("rm/LC/Подпись.ini", kRMClientIni);
  const std::string ip = Folder("ip");
  Write("ip/interpro.ini", "");
  Write("ip/a.cnf", "[SSL]\r\nContextsNumber=1\r\n");
  processes_.Run("rmclient.exe", rm + "rmclient.exe");
  processes_.Run("intpro.exe", ip + "intpro.exe");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (t == 0 && round == 10) processes_.StopAll();  // then the remembered folder
        TInterProConfig config = Config();
        if (config.Initialize("") != kInterProFound) ++failures;
        config.ReadConfig(0);
        if (config.ContextsNumber() < 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lastRMClient_.Get(), rm);
}

// ---------------------------------------------------------------------------------------
// The key-container listing of the signing API

TEST_F(IntProTest, ListKeyContainersSFT_EachContextWithAKeyStore_IsOnePersonWithItsCertificate) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "[General]\r\nSelectConfig=0\r\nSelectedConfig=Work\r\n");
  const testing::TPkey key = testing::NewEcKey();
  const testing::TX509 certificate = testing::SelfSigned(key.get(), {});
  const std::string x509 = testing::Base64DerOf(certificate.get());
  Write("ip/pem.cer", testing::PemOf(certificate.get()));
  Write("ip/Certs/Der.CER", testing::DerOf(certificate.get()));
  Write("ip/key.der", testing::PrivateKeyDerOf(key.get(), true));
  Write("ip/key.pem", "-----BEGIN PRIVATE KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n");
  Write("ip/big.cer", testing::PemOf(certificate.get()) + std::string(70000, '\n'));
  // Past any certificate's size: not read.
  std::filesystem::resize_file(Write("ip/huge.cer", testing::PemOf(certificate.get())),
                               1024 * 1024 + 1);
  fs::create_directory(install + "folder.cer");  // a folder where the file should be
  const struct {
    const char* usePSE;
    const char* certificate;
    std::string certPath;  // as the response gives it
    std::string x509;
  } contexts[] = {
      {"1", "pem.cer", install + "pem.cer", x509},
      {"0", "pem.cer", "", ""},
      {"1", "CERTS\\der.cer", install + "CERTS/der.cer", x509},  // found without case
      {"1", "key.der", install + "key.der", ""},
      {"1", "key.pem", install + "key.pem", ""},
      {"1", "RUTOKEN:cert", "RUTOKEN:cert", ""},
      {"1", "missing.cer", install + "missing.cer", ""},
      {"1", "big.cer", install + "big.cer", x509},
      {"1", "huge.cer", install + "huge.cer", ""},
      {"1", "folder.cer", install + "folder.cer", ""},
      {"1", "", "", ""},
  };
  std::string cnf = "[SSL]\r\nContextsNumber=" + std::to_string(std::size(contexts)) + "\r\n";
  for (std::size_t i = 0; i < std::size(contexts); ++i) {
    cnf += "[SSLContext" + std::to_string(i + 1) + "]\r\nName=Person " + std::to_string(i + 1) +
           "\r\nUsePSE=" + contexts[i].usePSE + "\r\nCertificate=" + contexts[i].certificate +
           "\r\n";
  }
  Write("ip/Work.cnf", cnf);
  processes_.Run("intpro.exe", install + "intpro.exe");
  TsftResultKeyContainerSFT response;
  TInterProConfig config = Config();

  EXPECT_TRUE(ListKeyContainersSFT(response, config));

  const auto& persons = response.data->persons;
  int p = 0;
  for (std::size_t i = 0; i < std::size(contexts); ++i) {
    if (std::string_view(contexts[i].usePSE) != "1") continue;
    SCOPED_TRACE(contexts[i].certificate);
    ASSERT_LT(p, persons.Count());
    EXPECT_EQ(persons[p].name, "Person " + std::to_string(i + 1));
    ASSERT_EQ(persons[p].keyContainers.Count(), 1);
    const auto& container = persons[p].keyContainers[0];
    const auto* info = dynamic_cast<const TsftContainerInfoSCOM*>(container.containerInfo.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->certPath, contexts[i].certPath);
    EXPECT_EQ(container.X509data, contexts[i].x509);
    ++p;
  }
  EXPECT_EQ(persons.Count(), p);
  EXPECT_EQ(response.error->text, "success");
  EXPECT_TRUE(Logged("ListKeyContainersSFT - not a certificate: " + install + "key.der"));
  EXPECT_TRUE(Logged("ListKeyContainersSFT - file too large: " + install + "huge.cer"));
  EXPECT_TRUE(
      sink_.Find("ListKeyContainersSFT - not a certificate: " + install + "folder").empty());
}

// A certificate file that is there but cannot be read ends the listing with the error, for
// the caller to answer; a missing one, or a folder in its place, does not.
TEST_F(IntProTest, ListKeyContainersSFT_CertificateFileThatCannotBeRead_Raises) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "");
  Write("ip/a.cnf",
        "[SSL]\r\nContextsNumber=3\r\n"
        "[SSLContext1]\r\nName=A\r\nUsePSE=1\r\nCertificate=missing.cer\r\n"
        "[SSLContext2]\r\nName=B\r\nUsePSE=1\r\nCertificate=folder.cer\r\n"
        "[SSLContext3]\r\nName=C\r\nUsePSE=1\r\nCertificate=pipe.cer\r\n");
  fs::create_directory(install + "folder.cer");
  ASSERT_EQ(::mkfifo((install + "pipe.cer").c_str(), 0600), 0);
  processes_.Run("intpro.exe", install + "intpro.exe");
  TsftResultKeyContainerSFT response;
  TInterProConfig config = Config();

  try {
    ListKeyContainersSFT(response, config);
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + install + "pipe.cer\". Not a regular file");
  }
}

// However many and however large the certificates that the contexts name, a listing holds at
// most 16 MiB of them: from the first past that on, every certificate is left out, with one
// record naming its person. Each listing counts afresh.
TEST_F(IntProTest, ListKeyContainersSFT_CertificatesPastTheListingBound_AreLeftOutWithARecord) {
  const std::string install = Folder("ip");
  Write("ip/interpro.ini", "");
  const testing::TPkey key = testing::NewEcKey();
  testing::TCertificateProfile profile;  // some 960 KiB: subject and issuer hold the value
  profile.subject = {{"2.5.4.3", "Large"}, {"1.2.3.4", std::string(480 * 1024, 'v')}};
  const testing::TX509 large = testing::SelfSigned(key.get(), profile);
  const testing::TX509 small = testing::SelfSigned(key.get(), {});
  Write("ip/large.der", testing::DerOf(large.get()));
  Write("ip/small.der", testing::DerOf(small.get()));
  const std::string largeX509 = testing::Base64DerOf(large.get());
  const std::size_t fit = (16u << 20) / largeX509.size();
  ASSERT_GE(fit, 2u);
  // Contexts 1 to fit name the large certificate, those up to fit + 2 too, then a small one.
  const int contexts = static_cast<int>(fit) + 3;
  std::string cnf = "[SSL]\r\nContextsNumber=" + std::to_string(contexts) + "\r\n";
  for (int k = 1; k <= contexts; ++k) {
    cnf += "[SSLContext" + std::to_string(k) + "]\r\nName=P" + std::to_string(k) +
           "\r\nUsePSE=1\r\nCertificate=" + (k == contexts ? "small.der" : "large.der") + "\r\n";
  }
  Write("ip/a.cnf", cnf);
  processes_.Run("intpro.exe", install + "intpro.exe");

  for (int listing = 1; listing <= 2; ++listing) {
    SCOPED_TRACE(listing);
    TsftResultKeyContainerSFT response;
    TInterProConfig config = Config();

    EXPECT_TRUE(ListKeyContainersSFT(response, config));

    const auto& persons = response.data->persons;
    ASSERT_EQ(persons.Count(), contexts);
    for (int p = 0; p < contexts; ++p) {
      EXPECT_EQ(persons[p].keyContainers[0].X509data, p < static_cast<int>(fit) ? largeX509 : "")
          << persons[p].name;
    }
    EXPECT_EQ(sink_.Find("ListKeyContainersSFT - listing too large").size(),
              static_cast<std::size_t>(listing));
  }
  EXPECT_TRUE(Logged("ListKeyContainersSFT - listing too large, certificates left out from: P" +
                     std::to_string(fit + 1)));
}

// Every file, context and person is read, however many the client's files name.
TEST_F(IntProTest, ListKeyContainersSFT_ManyFilesAndContexts_ListsEveryOne) {
  const std::string interPro = Folder("ip");
  Write("ip/interpro.ini", "");
  std::string cnf = "[SSL]\r\nContextsNumber=4\r\n";
  for (int k = 1; k <= 4; ++k)
    cnf += "[SSLContext" + std::to_string(k) + "]\r\nName=P\r\nUsePSE=1\r\n";
  for (int n = 0; n < 70; ++n) Write("ip/" + std::to_string(n) + ".cnf", cnf);
  const std::string rmClient = Folder("rm");
  std::string names = "[Подпись]\r\n";
  for (int k = 0; k < 300; ++k) names += "P" + std::to_string(k) + "_PSEDIR(17)=keys\r\n";
  Write("rm/LC/Подпись.ini", Cp1251(names));
  const struct {
    const char* program;
    std::string path;
    int persons;
  } cases[] = {{"intpro.exe", interPro + "intpro.exe", 70 * 4},
               {"rmclient.exe", rmClient + "rmclient.exe", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    processes_.StopAll();
    processes_.Run(c.program, c.path);
    TsftResultKeyContainerSFT response;
    TInterProConfig config = Config();

    EXPECT_TRUE(ListKeyContainersSFT(response, config));

    EXPECT_EQ(response.data->persons.Count(), c.persons);
  }
}

TEST_F(IntProTest, ListKeyContainersSFT_NoClient_AnswersFalseWithTheFailureText) {
  TsftResultKeyContainerSFT response;
  TInterProConfig config = Config();

  EXPECT_FALSE(ListKeyContainersSFT(response, config));

  EXPECT_EQ(response.error->text, "TInterProConfig.Initialize FAILED!");
  EXPECT_EQ(response.error->code, 0);
  EXPECT_EQ(response.data->persons.Count(), 0);
}

}  // namespace
}  // namespace dravik
