/*
 * Writes a small widget tree to the diagnostics file at two depths, then a null view, and checks
 * the lines that come out. The diagnostics target is shared static state, so the test points it at
 * a temporary file, flushes before reading, and puts the default path back before the first
 * ASSERT, which could return early.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "Utilities/QVMFileDiagnostics.h"
#include "Views/Chrome/ViewHierarchyTrace.h"
#include "support/TestSupport.h"

using namespace velmora;

TEST(ViewHierarchyTrace, DumpsAViewTreeToTheRequestedDepth) {
  test::TempDir dir;
  const auto file = dir / "qvm-diag.txt";
  QVMFileDiagnostics::configureForTesting(true, file);
  QWidget root;
  root.setGeometry(10, 20, 300, 200);
  auto* a = new QWidget(&root);
  a->setGeometry(1, 2, 30, 40);
  auto* b = new QWidget(&root);
  b->setGeometry(5, 6, 70, 80);
  b->hide();
  ViewHierarchyTrace::dump(&root, "depth1", 1);
  ViewHierarchyTrace::dump(&root, "depth2", 2);
  ViewHierarchyTrace::dump(nullptr, "none", 2);
  QVMFileDiagnostics::flush();
  const std::string text = test::readFile(file);
  QVMFileDiagnostics::configureForTesting(false, QVMFileDiagnostics::defaultPath());

  // Each entry's first line carries the time; the tree's lines follow it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // Depth 1 gives a header and the root (2), depth 2 a header, the root and both children (4), and
  // the null view one line (1).
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_TRUE(lines[0].ends_with("] HIERARCHY depth1:")) << lines[0];
  EXPECT_EQ(lines[1], "  QWidget frame=(10 20 300x200) hidden=true alpha=1.0");
  EXPECT_TRUE(lines[2].ends_with("] HIERARCHY depth2:")) << lines[2];
  // The child that was never hidden reads false although its root is not shown, so the flag is not
  // plain on-screen visibility.
  EXPECT_EQ(lines[4], "    QWidget frame=(1 2 30x40) hidden=false alpha=1.0");
  EXPECT_EQ(lines[5], "    QWidget frame=(5 6 70x80) hidden=true alpha=1.0");
  EXPECT_TRUE(lines[6].ends_with("] HIERARCHY none: view=nil")) << lines[6];
}
