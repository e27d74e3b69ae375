/*
 * Checks how the relay maps request paths to page files and serves them. page_file_name accepts
 * only a single flat name of the page and turns "/" and "/share" into index.html. It rejects
 * traversal, encoded separators, nesting, dot files, backslashes, a trailing slash, an embedded
 * NUL and over-long names. content_type_of picks a type from the extension. A Site built from the
 * embedded page or from a folder answers find with a body and a type. An off Site answers nothing.
 */
#include "relay/site.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace nimbra::relay {
namespace {

namespace fs = std::filesystem;

TEST(Site, RequestPathsNameOnlyFilesOfThePageItself) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // A nullopt entry means the path must be rejected. Note that "/share/" is rejected even though
  // "/share" maps to index.html.
  const Case cases[] = {
      {"/", "index.html"},
      {"/share", "index.html"},
      {"/app.js", "app.js"},
      {"/icon-192.png", "icon-192.png"},
      {"/manifest.webmanifest", "manifest.webmanifest"},
      {"", std::nullopt},
      {"app.js", std::nullopt},
      {"/..", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},
      {"/..%2fetc%2fpasswd", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/sub/app.js", std::nullopt},
      {"/.hidden", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/share/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_file_name(c.path), c.name) << c.path;
  // The length of 9 keeps the NUL and the 'x' in the view, so a check that stopped at the NUL
  // would wrongly see "/app.js".
  EXPECT_EQ(page_file_name(std::string_view("/app.js\0x", 9)), std::nullopt);
  // A 65-character name is too long and is refused.
  EXPECT_EQ(page_file_name("/" + std::string(65, 'a')), std::nullopt);
}

TEST(Site, ContentTypes) {
  EXPECT_EQ(content_type_of("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_of("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_of("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_of("manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(content_type_of("icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_of("icon-512.png"), "image/png");
  // A name with no known extension falls back to a generic binary type.
  EXPECT_EQ(content_type_of("README"), "application/octet-stream");
}

// Whatever the page refers to is in the binary: a file left out of the
// embedding would only show as a broken page on a phone.
TEST(Site, TheBuiltInPageHoldsEveryFileItRefersTo) {
  const Site site = Site::builtin(embedded_page());
  const auto index = site.find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  // "/share" serves exactly the body of the index page.
  EXPECT_EQ(site.find("/share")->body, index->body);
  const auto manifest = site.find("/manifest.webmanifest");
  ASSERT_TRUE(manifest);
  for (const char* ref : {"/app.js", "/style.css", "/manifest.webmanifest", "/icon.svg", "/icon-192.png"}) {
    // Each file must appear in quotes inside index.html, and the site must also hold it with a
    // non-empty body.
    EXPECT_NE(index->body.find(std::string("\"") + ref + "\""), std::string::npos) << ref;
    const auto file = site.find(ref);
    ASSERT_TRUE(file) << ref;
    EXPECT_FALSE(file->body.empty()) << ref;
  }
  for (const char* ref : {"/icon-192.png", "/icon-512.png", "/icon.svg", "/share"}) {
    EXPECT_NE(manifest->body.find(std::string("\"") + ref + "\""), std::string::npos) << ref;
  }
  // In the PNG signature, bytes 1 to 3 spell "PNG", which shows the bytes are a real image.
  EXPECT_EQ(site.find("/icon-512.png")->body.substr(1, 3), "PNG");
  // Nothing inline: the policy allows scripts and styles from files only.
  EXPECT_EQ(index->body.find("<script>"), std::string::npos);
  // Inline style attributes are also absent, in addition to inline script tags.
  EXPECT_EQ(index->body.find("style=\""), std::string::npos);
  EXPECT_FALSE(site.find("/nope.js"));
}

TEST(Site, AFolderServesItsOwnFilesAndNothingAboveIt) {
  const fs::path base = fs::temp_directory_path() / "nimbra-site-test";
  // Clears anything an earlier run left behind.
  fs::remove_all(base);  // what a crashed run left behind
  fs::create_directories(base / "page" / "sub");
  std::ofstream(base / "page" / "index.html") << "<p>own page</p>";
  std::ofstream(base / "page" / "app.js") << "ok();";
  std::ofstream(base / "page" / ".env") << "SECRET";
  std::ofstream(base / "page" / "sub" / "x.js") << "nested";
  std::ofstream(base / "secret.txt") << "SECRET";
  // The link "up" leads back to the base folder, so following it would reach secret.txt, which
  // lies outside the page folder.
  fs::create_directory_symlink(base, base / "page" / "up");

  const Site site = Site::folder((base / "page").string());
  ASSERT_TRUE(site.find("/"));
  EXPECT_EQ(site.find("/")->body, "<p>own page</p>");
  EXPECT_EQ(site.find("/app.js")->body, "ok();");
  EXPECT_EQ(site.find("/app.js")->content_type, "text/javascript; charset=utf-8");
  // Each of these is refused, whether by the name rules (dot-dot, dot file, nesting) or because
  // the name is a directory, a link out of the folder or missing.
  for (const char* path : {"/../secret.txt", "/up/secret.txt", "/.env", "/sub/x.js", "/sub", "/up", "/missing.js"}) {
    EXPECT_FALSE(site.find(path)) << path;
  }
  fs::remove_all(base);
}

TEST(Site, OffServesNothing) {
  const Site site = Site::off();
  // An off site reports itself as disabled and finds no path, not even "/".
  EXPECT_FALSE(site.enabled());
  EXPECT_FALSE(site.find("/"));
  EXPECT_FALSE(site.find("/app.js"));
}

}  // namespace
}  // namespace nimbra::relay
