// What window "main" keeps of its page (WebKit's storage, media keys, HSTS
// list and cache) is its user's alone, started under the usual creation
// mask 022: every folder 0700 and no file open to group or others, while
// the browser it starts for a link still gets the user's mask. The real
// shell with WebKitGTK under Xvfb.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ShellSession;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "<mode> <path>" of each folder at or below `root` that is not 0700 and
// each file that group or others may open; `files` counts the files seen.
std::vector<std::string> not_private(const fs::path& root, std::size_t& files) {
  std::vector<std::string> out;
  const auto look = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) ? mode != 0700 : (mode & 077) != 0)
      out.push_back(fmt::format("{:o} {}", mode, fs::relative(p, root).string()));
    if (!S_ISDIR(st.st_mode)) ++files;
  };
  look(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    look(it->path());
  return out;
}

TEST(PrivateDataWindow, WebKitsFoldersAndFilesAreTheUsersAloneUnderTheUsualMask) {
  const testkit::ScopedUmask mask(022);
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer site;
  site.route("GET", "/outside", testkit::HttpResponse::text(200, "outside"));
  const fs::path data = session.home() / "share" / "corvanta-desktop";
  const fs::path cache = session.home() / ".cache" / "corvanta-desktop";
  const std::string page = fmt::format(R"(<html><body>
<a id="away" href="http://127.0.0.1:{}/outside">elsewhere</a>
<script>
localStorage.setItem('kept', 'the page keeps this');
window.ready = true;
</script></body></html>)",
                                       site.port());
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ShellSession::load_page(view, page, "kept.html");
    // WebKit writes the page's storage a moment after the page set it
    EXPECT_TRUE(eventually([&] {
      std::size_t files = 0;
      (void)not_private(data, files);
      return files > 0;
    })) << "nothing was kept in "
        << data;
    ShellSession::js(view, "document.getElementById('away').click()");
    EXPECT_TRUE(eventually([&] { return !session.browser_opened().empty(); }));
  });
  EXPECT_EQ(code, 0);
  for (const fs::path& root : {data, cache}) {
    SCOPED_TRACE(root.string());
    ASSERT_TRUE(fs::is_directory(root));
    std::size_t files = 0;
    EXPECT_EQ(not_private(root, files), std::vector<std::string>{});
  }
  // the browser wrote its record under the user's mask, not the window's
  EXPECT_EQ(mode_of(session.home() / "browser-opened.txt"), 0644u);
}

}  // namespace
}  // namespace corvanta::desktop::shell
