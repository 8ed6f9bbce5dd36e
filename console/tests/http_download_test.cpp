// The file-download dialog against a loopback HTTP/HTTPS peer started for
// each test (download_peer.py): bodies byte for byte, the texts it shows,
// failures that leave no file behind, the credentials prompt over HTTPS,
// cancel and the window going while the body still arrives.
#include "console/HttpDownloadDlg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/test_env.h"
#include "platform/testing/test_pki.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace std::chrono_literals;

std::string Body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list)
    if (s == text) return true;
  return false;
}

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    m_pki.MakeAuthority("ca");
    m_pki.MakeCertificate("peer", "/CN=127.0.0.1", "IP:127.0.0.1,DNS:localhost", "ca");
    m_peer = std::make_unique<qm_test::ChildProcess>();
    ASSERT_TRUE(m_peer->Start({"/usr/bin/python3", QM_DOWNLOAD_PEER_SCRIPT, m_pki.Path("peer.pem"),
                               m_pki.Path("peer.key")}));
    std::string line;
    ASSERT_TRUE(m_peer->ReadLine(&line, 30s));
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    m_port = std::stoi(line.substr(5));
    ASSERT_TRUE(m_peer->ReadLine(&line, 30s));
    ASSERT_EQ(line.compare(0, 8, "TLSPORT "), 0) << line;
    m_tlsPort = std::stoi(line.substr(8));
    m_folder = qm::testing::TestRoot() + "/downloads";
    ::mkdir(m_folder.c_str(), 0755);
    m_file = m_folder + "/MappingRules.xml.new";
  }

  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_tlsPort) + path;
  }

  // Runs the dialog until it ends by itself; `during` (if given) plays the
  // user once it answers true for the dialog.
  INT_PTR Run(CHttpDownloadDlg& dlg, std::function<bool(qm::ui::Dialog&)> when = nullptr,
              std::function<void(qm::ui::Dialog&)> during = nullptr) {
    m_ui.host.Script(IDD_HTTP_DOWNLOAD, [&](qm::ui::Dialog& d) {
      if (when) {
        ASSERT_TRUE(m_ui.loop.RunUntil([&] { return d.IsEnded() || when(d); }, 60s));
        if (!d.IsEnded()) during(d);
      }
      m_ui.loop.RunUntil([&] { return d.IsEnded(); }, 60s);
    });
    return dlg.DoModal();
  }

  // A plain fetch of `url` into `file`; the error text goes to m_error.
  INT_PTR Fetch(const std::string& url, const std::string& file) {
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = url;
    dlg.m_strFile = file;
    const INT_PTR result = Run(dlg);
    m_error = dlg.ErrorText();
    return result;
  }

  // Names in the download folder: nothing left behind, partial files included.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_folder.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

  qm::testing::TestPki m_pki;
  std::unique_ptr<qm_test::ChildProcess> m_peer;
  qm::ui::testing::UiTestEnvironment m_ui;
  int m_port = 0;
  int m_tlsPort = 0;
  std::string m_folder;
  std::string m_file;
  std::string m_error;
};

TEST_F(HttpDownload, FetchesTheBodyAndShowsTheTransfer) {
  struct Case {
    const char* path;
    std::size_t size;
    bool lengthKnown;
  };
  const Case cases[] = {
      {"/file/3000", 3000, true},
      {"/file/0", 0, true},
      {"/nolength/5000", 5000, false},
      {"/redirect", 3000, true},
  };
  const mode_t oldMask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::unlink(m_file.c_str());
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = Http(c.path);
    dlg.m_strFile = m_file;
    std::string fileLine;
    int progressHigh = -1;
    int progressPos = -1;
    std::string timeLeft;
    m_ui.host.Script(IDD_HTTP_DOWNLOAD, [&](qm::ui::Dialog& d) {
      m_ui.loop.RunUntil([&] { return d.IsEnded(); }, 60s);
      fileLine = qm::ui::WindowText(::GetDlgItem(d.hwnd(), IDC_DL_FILE_STATUS));
      timeLeft = qm::ui::WindowText(::GetDlgItem(d.hwnd(), IDC_DL_TIME_LEFT));
      auto* bar = d.Item<qm::ui::ProgressBar>(IDC_DL_PROGRESS);
      progressHigh = bar->GetHigh();
      progressPos = bar->GetPos();
    });
    ASSERT_EQ(dlg.DoModal(), IDOK) << dlg.ErrorText();
    EXPECT_EQ(ReadFile(m_file), Body(c.size));
    struct stat st {};
    ASSERT_EQ(::lstat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"MappingRules.xml.new"});
    EXPECT_TRUE(m_ui.pickers.messageBoxes.empty());

    const auto& status = dlg.StatusHistory();
    EXPECT_TRUE(Contains(status, "Resolving name: 127.0.0.1"));
    EXPECT_TRUE(Contains(status, "Resolved name to 127.0.0.1"));
    EXPECT_TRUE(Contains(status, "Connecting to 127.0.0.1"));
    EXPECT_TRUE(Contains(status, "Connected to 127.0.0.1"));
    EXPECT_TRUE(Contains(status, "Getting file information"));
    EXPECT_EQ(status.back(), "Retrieving the file");
    const std::string name = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    EXPECT_EQ(fileLine, name + " from 127.0.0.1");
    // A transfer this short shows no rate and so no time left either.
    EXPECT_EQ(timeLeft, "");
    if (std::string(c.path) == "/redirect") {
      EXPECT_TRUE(Contains(status, "Redirecting to " + Http("/file/3000")));
    }
    if (c.lengthKnown && c.size > 0) {
      EXPECT_EQ(dlg.CaptionHistory().back(), "100% of " + name + " Completed");
      EXPECT_EQ(progressHigh, static_cast<int>((c.size + 512) / 1024));
      EXPECT_EQ(progressPos, static_cast<int>(c.size / 1024));
    } else {
      EXPECT_TRUE(dlg.CaptionHistory().empty());
      EXPECT_EQ(progressPos, 0);
    }
  }
  ::umask(oldMask);
}

TEST_F(HttpDownload, AddressWithoutSchemeIsFetchedOverHttp) {
  CHttpDownloadDlg dlg;
  dlg.m_strUrl = "127.0.0.1:" + std::to_string(m_port) + "/file/10";
  dlg.m_strFile = m_file;
  EXPECT_EQ(Run(dlg), IDOK) << dlg.ErrorText();
  EXPECT_EQ(ReadFile(m_file), Body(10));

  // An address that does not parse even so ends at once, without a message.
  CHttpDownloadDlg bad;
  bad.m_strUrl = "";
  bad.m_strFile = m_folder + "/other";
  EXPECT_EQ(Run(bad), IDCANCEL);
  EXPECT_TRUE(m_ui.pickers.messageBoxes.empty());
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"MappingRules.xml.new"});
}

TEST_F(HttpDownload, FailuresEndWithTheirMessageAndLeaveNoFile) {
  const std::string http182 = "Failed to receive a valid HTTP response from the server";
  struct Case {
    std::string url;
    bool withUser;
    bool trustPeer;
    std::string message;  // exact, or a prefix ending in "Error:"
  };
  const std::string connectError = "An error occurred connecting to the server, Error:";
  const std::string readError = "An error occurred while downloading the file, Error:";
  const std::vector<Case> cases = {
      {Http("/missing"), false, false, http182},
      {Http("/loop"), false, false, http182},
      // No credentials prompt over plain HTTP: the page is not the file.
      {Http("/auth"), false, false, http182},
      // Far more promised than sent.
      {Http("/huge"), false, false, readError},
      // A length past 63 bits: the body cannot be checked.
      {Http("/toolong"), false, false, http182},
      // Credentials are never sent in clear, nor those written into the address.
      {Http("/auth"), true, false, connectError + "5"},
      {"http://user:secret@127.0.0.1:" + std::to_string(m_port) + "/auth", false, false, http182},
      // A certificate of an authority we do not trust.
      {Https("/file/10"), false, false, connectError + "12045"},
      // Nothing listens there.
      {"http://127.0.0.1:1/file/10", false, false, connectError + "12029"},
      // The peer killed while the body arrives (last: the peer is gone).
      {Http("/die"), false, false, readError + "12031"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    m_ui.pickers.messageBoxes.clear();
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = c.url;
    dlg.m_strFile = m_file;
    if (c.withUser) {
      dlg.m_strUser = "user";
      dlg.m_strPassword = "secret";
    }
    if (c.trustPeer) dlg.m_strCaFile = m_pki.Path("ca.pem");
    EXPECT_EQ(Run(dlg), IDCANCEL);
    ASSERT_EQ(m_ui.pickers.messageBoxes.size(), 1u);
    const std::string shown = m_ui.pickers.messageBoxes[0].text;
    EXPECT_EQ(shown, dlg.ErrorText());
    EXPECT_FALSE(shown.empty());
    if (!c.message.empty()) {
      if (c.message.back() == ':') {
        EXPECT_EQ(shown.compare(0, c.message.size(), c.message), 0) << shown;
      } else {
        EXPECT_EQ(shown, c.message);
      }
    }
    EXPECT_EQ(m_ui.pickers.messageBoxes[0].caption, "Quillmarch NX");
    EXPECT_TRUE(FolderEntries().empty());
  }
}

TEST_F(HttpDownload, CredentialsPromptOverHttps) {
  {
    // Wrong, then right: two prompts, then the body.
    m_ui.pickers.credentialAnswers.push_back(qm::ui::Credentials{"user", "wrong"});
    m_ui.pickers.credentialAnswers.push_back(qm::ui::Credentials{"user", "secret"});
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = Https("/auth");
    dlg.m_strFile = m_file;
    dlg.m_strCaFile = m_pki.Path("ca.pem");
    ASSERT_EQ(Run(dlg), IDOK) << dlg.ErrorText();
    EXPECT_EQ(ReadFile(m_file), "secret rules");
    ASSERT_EQ(m_ui.pickers.credentialRequests.size(), 2u);
    EXPECT_EQ(m_ui.pickers.credentialRequests[0].server, "127.0.0.1");
    EXPECT_EQ(m_ui.pickers.credentialRequests[0].realm, "updates");
    EXPECT_FALSE(m_ui.pickers.credentialRequests[0].proxy);
    EXPECT_EQ(m_ui.pickers.credentialRequests[1].userName, "user");
    ::unlink(m_file.c_str());
  }
  {
    // Given by the caller: no prompt.
    m_ui.pickers.credentialRequests.clear();
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = Https("/auth");
    dlg.m_strFile = m_file;
    dlg.m_strCaFile = m_pki.Path("ca.pem");
    dlg.m_strUser = "user";
    dlg.m_strPassword = "secret";
    ASSERT_EQ(Run(dlg), IDOK) << dlg.ErrorText();
    EXPECT_EQ(ReadFile(m_file), "secret rules");
    EXPECT_TRUE(m_ui.pickers.credentialRequests.empty());
    ::unlink(m_file.c_str());
  }
  {
    // The prompt dismissed: the error page is not taken for the file.
    CHttpDownloadDlg dlg;
    dlg.m_strUrl = Https("/auth");
    dlg.m_strFile = m_file;
    dlg.m_strCaFile = m_pki.Path("ca.pem");
    EXPECT_EQ(Run(dlg), IDCANCEL);
    EXPECT_EQ(m_ui.pickers.credentialRequests.size(), 1u);
    ASSERT_EQ(m_ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(m_ui.pickers.messageBoxes[0].text,
              "Failed to receive a valid HTTP response from the server");
    EXPECT_TRUE(FolderEntries().empty());
  }
}

TEST_F(HttpDownload, CancelWhileTheBodyArrives) {
  CHttpDownloadDlg dlg;
  dlg.m_strUrl = Http("/slow");
  dlg.m_strFile = m_file;
  const auto started = std::chrono::steady_clock::now();
  const INT_PTR result = Run(
      dlg,
      [&](qm::ui::Dialog& d) {
        return !qm::ui::WindowText(::GetDlgItem(d.hwnd(), IDC_DL_TIME_LEFT)).empty();
      },
      [&](qm::ui::Dialog& d) {
        // After a second: the rate, and the time left with the sizes.
        const std::string rate = qm::ui::WindowText(::GetDlgItem(d.hwnd(), IDC_DL_TRANSFER_RATE));
        EXPECT_NE(rate.find(" KB/Sec"), std::string::npos) << rate;
        const std::string left = qm::ui::WindowText(::GetDlgItem(d.hwnd(), IDC_DL_TIME_LEFT));
        const std::string tail = " of 976.6 KB copied)";
        EXPECT_EQ(left.compare(left.size() - tail.size(), tail.size(), tail), 0) << left;
        EXPECT_NE(left.find(" sec ("), std::string::npos) << left;
        // The partial file is there while the body arrives.
        EXPECT_EQ(FolderEntries().size(), 1u);
        d.UserCancel();
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(d.hwnd(), IDCANCEL)));
      });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(dlg.StatusHistory().back(), "Aborting transfer");
  EXPECT_TRUE(m_ui.pickers.messageBoxes.empty());
  EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(HttpDownload, WindowGoneWhileTheBodyArrives) {
  // The script leaves the dialog open: the host ends it while the worker
  // still reads; the window's end joins the worker promptly.
  CHttpDownloadDlg dlg;
  dlg.m_strUrl = Http("/slow");
  dlg.m_strFile = m_file;
  m_ui.host.Script(IDD_HTTP_DOWNLOAD, [&](qm::ui::Dialog& d) {
    m_ui.loop.RunUntil([&] { return d.IsEnded() || !dlg.CaptionHistory().empty(); }, 60s);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(HttpDownload, ExistingTarget) {
  {
    // Declined: the file stays as it was and nothing is fetched.
    std::ofstream(m_file) << "old rules";
    m_ui.pickers.messageBoxAnswers.push_back(IDNO);
    EXPECT_EQ(Fetch(Http("/file/100"), m_file), IDCANCEL);
    ASSERT_EQ(m_ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(m_ui.pickers.messageBoxes[0].text,
              m_file + " already exists.\nDo you want to replace it?");
    EXPECT_EQ(ReadFile(m_file), "old rules");
    EXPECT_EQ(FolderEntries().size(), 1u);
  }
  {
    // Agreed: replaced by the body.
    m_ui.pickers.messageBoxAnswers.push_back(IDYES);
    EXPECT_EQ(Fetch(Http("/file/100"), m_file), IDOK) << m_error;
    EXPECT_EQ(ReadFile(m_file), Body(100));
  }
  {
    // A failed transfer leaves the existing file as it was.
    ::unlink(m_file.c_str());
    std::ofstream(m_file) << "old rules";
    m_ui.pickers.messageBoxes.clear();
    m_ui.pickers.messageBoxAnswers.push_back(IDYES);
    EXPECT_EQ(Fetch(Http("/missing"), m_file), IDCANCEL);
    EXPECT_EQ(ReadFile(m_file), "old rules");
    EXPECT_EQ(FolderEntries().size(), 1u);
    ::unlink(m_file.c_str());
  }
  {
    // A link in its place is refused (and what it points at untouched).
    const std::string victim = qm::testing::TestRoot() + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::symlink(victim.c_str(), m_file.c_str()), 0);
    m_ui.pickers.messageBoxes.clear();
    EXPECT_EQ(Fetch(Http("/file/100"), m_file), IDCANCEL);
    ASSERT_EQ(m_ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(m_ui.pickers.messageBoxes[0].text,
              "An error occured while opening the file to be downloaded, Error:40");
    EXPECT_EQ(ReadFile(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(m_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  {
    // A folder that does not exist.
    m_ui.pickers.messageBoxes.clear();
    EXPECT_EQ(Fetch(Http("/file/100"), m_folder + "/none/rules.xml"), IDCANCEL);
    ASSERT_EQ(m_ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(m_ui.pickers.messageBoxes[0].text,
              "An error occured while opening the file to be downloaded, Error:2");
  }
}

}  // namespace
