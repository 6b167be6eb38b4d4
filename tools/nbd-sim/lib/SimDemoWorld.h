#pragma once

#include <QString>

#include <memory>

namespace nbd::sim {

class SimHost;
class SimWorld;

// A small world for demos and screenshots: three workspaces and a handful of sessions, some
// of them in no workspace, one running. With a `folder`, the workspaces are real folders made
// inside it (a git repository with a change to review, files to browse), so every workspace
// tool has something to show, and each session's log can be exported as a zip archive.
std::unique_ptr<SimWorld> makeDemoWorld(SimHost *host, const QString &folder = QString());
// A session "s-large" holding data of the sizes agents produce: three tool calls with a result
// of 5 MB each (no presentation, the generic card, the terminal card) and 10,000 todos; and a
// session "s-large-markdown" whose answer is 5 MB of Markdown.
void addLargeDataSession(SimWorld &world);
// An answer of at least `length` characters of Markdown in numbered sections, each a heading,
// prose with inline marks and a link, a list, a code block, a table and a quote.
QString largeMarkdownAnswer(qsizetype length);

} // namespace nbd::sim
