// Gathering down a tree of two real relays: the upper relay gathers the
// action site from the stand-in root, the lower one gathers it from the
// upper relay, and a client of the lower relay is served each version the
// root publishes, file for file.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "RelayTree.h"

namespace gather_tree_end_to_end_test {

namespace {

using relaytest::HTTPAnswer;
using relaytest::RelayTree;
using relaytest::TreeRelay;

// The folder path the answer names for the site's files ("/vxmirror/...").
std::string FolderPath(const HTTPAnswer& answer) {
  const std::string url = answer.Header("x-vlt-http-local-addr");
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? std::string() : url.substr(path);
}

TEST(GatherTree, ALowerRelayServesEachVersionTheRootPublishes) {
  RelayTree tree;
  tree.Publish(1, {{"readme.txt", "first readme\n"}, {"tool.bin", std::string(3000, '\x7f')}});
  TreeRelay& upper = tree.AddRelay(tree.RootGatherURL());
  TreeRelay& lower = tree.AddRelay(upper.GatherURL());
  const std::string site = TreeRelay::MirrorPath(RelayTree::ActionSite);

  // The first ask finds nothing held anywhere: a gather starts below.
  const HTTPAnswer first = lower.Fetch(site);
  EXPECT_EQ(first.status, 404) << first.head;
  EXPECT_EQ(first.Header("x-vlt-gather-mirror-status"), "19") << first.body;

  // Asking again (as a client does) while the upper relay gathers from the
  // root: the lower one then gathers from the upper one.
  HTTPAnswer served;
  ASSERT_TRUE(RelayTree::Until([&] { served = lower.Fetch(site); },
                               [&] { return served.Header("x-vlt-gather-mirror-status") == "1,1"; }))
      << served.head << "\n--- upper\n" << upper.Log() << "\n--- lower\n" << lower.Log();
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.size(), 0u) << "a client holding nothing gets the listing";
  const std::string folder = FolderPath(served);
  ASSERT_FALSE(folder.empty()) << served.head;
  EXPECT_EQ(lower.Fetch(folder + "readme.txt").body, "first readme\n");

  // Version 2 at the root, announced by hand on each relay.
  tree.Publish(2, {{"readme.txt", "second readme\n"}, {"tool.bin", std::string(3000, '\x7f')}});
  const std::string latest = TreeRelay::GatherLatestPath(RelayTree::ActionSite);
  EXPECT_EQ(upper.Fetch(latest).Header("x-vlt-gather-mirror-status"), "1,0");
  ASSERT_TRUE(RelayTree::Until(
      [&] {
        (void)lower.Fetch(latest);
        served = lower.Fetch(site);
      },
      [&] { return served.Header("x-vlt-gather-mirror-status") == "1,2"; }))
      << served.head << "\n--- upper\n" << upper.Log() << "\n--- lower\n" << lower.Log();
  EXPECT_EQ(lower.Fetch(FolderPath(served) + "readme.txt").body, "second readme\n");
  EXPECT_EQ(lower.Fetch(FolderPath(served) + "tool.bin").body, std::string(3000, '\x7f'));

  // Both relays list the site as ready once the gathers asked for above
  // have settled.
  for (TreeRelay* relay : {&upper, &lower}) {
    HTTPAnswer report;
    EXPECT_TRUE(RelayTree::Until([&] { report = relay->Fetch("/VLTGatherMirrorNew/-report"); },
                                 [&] {
                                   return report.body.find("\tVersion: 2\r\nUrl: " +
                                                           std::string(RelayTree::ActionSite)) != std::string::npos;
                                 }))
        << report.body;
  }
  EXPECT_EQ(lower.Stop(), 0);
  EXPECT_EQ(upper.Stop(), 0);
}

// Files in sub-folders: the root's full-site archive names no folders, and
// each relay passes the site on to the one below it.
TEST(GatherTree, FilesInSubFoldersReachTheLowestRelay) {
  RelayTree tree;
  const std::map<std::string, std::string> files = {{"readme.txt", "at the top\n"},
                                                    {"docs/guide.txt", "one folder down\n"},
                                                    {"docs/deep/tool.bin", std::string(3000, '\x7f')}};
  tree.Publish(1, files);
  TreeRelay& upper = tree.AddRelay(tree.RootGatherURL());
  TreeRelay& lower = tree.AddRelay(upper.GatherURL());
  const std::string site = TreeRelay::MirrorPath(RelayTree::ActionSite);

  HTTPAnswer served;
  ASSERT_TRUE(RelayTree::Until([&] { served = lower.Fetch(site); },
                               [&] { return served.Header("x-vlt-gather-mirror-status") == "1,1"; }))
      << served.head << "\n--- upper\n" << upper.Log() << "\n--- lower\n" << lower.Log();
  // Each relay names its own folder: site IDs are the relay's own.
  for (TreeRelay* relay : {&upper, &lower}) {
    const HTTPAnswer own = relay->Fetch(site);
    const std::string folder = FolderPath(own);
    ASSERT_FALSE(folder.empty()) << own.head;
    for (const auto& [name, content] : files) EXPECT_EQ(relay->Fetch(folder + name).body, content) << name;
  }
  EXPECT_EQ(lower.Stop(), 0);
  EXPECT_EQ(upper.Stop(), 0);
}

}  // namespace

}  // namespace gather_tree_end_to_end_test
