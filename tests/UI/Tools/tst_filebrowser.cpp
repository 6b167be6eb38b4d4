// The file browser over real folders, driven by clicks and keys.
#include "AccessibilityWalk.h"
#include "ShownWindow.h"
#include "GuiTestMain.h"
#include "ObservableWaits.h"

#include "UI/Shared/BatchedTextWriter.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/NativePath.h"
#include "UI/Shared/WorkspaceTools.h"
#include "UI/Tools/ToolChrome.h"
#include "UI/Tools/WorkspaceFileBrowserView.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Writes the bytes to a path given as a QString, creating or truncating the file. A failed QVERIFY
// in a helper returns only from the helper, so the calling test is marked failed but keeps
// running.
void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file by its raw name: the name need not be UTF-8, which QFile cannot spell.
void writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    // Opens the raw byte path directly with the system call, so no encoding is applied to the
    // name. Mode 0600 applies only when the file is created; O_TRUNC empties a file that already
    // exists.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    // A short write counts as a failure, so the file holds exactly the given bytes or the test
    // fails.
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
}

// Waits for the listing and the preview in flight.
bool settled(const WorkspaceFileBrowserView &view)
{
    // Polls until the view reports that neither its listing nor its preview is still loading. It
    // gives up after 20 seconds and returns false, which the callers wrap in QVERIFY.
    return QTest::qWaitFor([&view] { return !view.isLoading(); }, 20000);
}

// Until every read the view started on the thread pool, dropped ones too, has finished and its
// result has been handed back to the view.
bool readsFinished()
{
    // Waiting on the pool only ends the worker threads. Their results still travel back through
    // queued events, so the event loop is drained afterwards to let the view receive, and either
    // apply or drop, each result.
    if (!nbd::workPool()->waitForDone(20000))
        return false;
    nbd::test::drainEventLoop();
    return true;
}

QStringList names(const WorkspaceFileBrowserView &view)
{
    // Keeps only each entry's last path component, in the view's own order, so the tests can
    // compare the sorted listing by name.
    QStringList out;
    for (const WorkspaceFileEntry &e : view.entries())
        out << QFileInfo(e.url.toLocalFile()).fileName();
    return out;
}

} // namespace

// Every test shares one temporary workspace built once in initTestCase. Tests that add files to it
// remove them again, so later tests see the same listing, for example the six names checked in
// requestsAndContainment.
class FileBrowserTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Holds the cleaned path of "ws" inside the temporary folder. The tests compare currentURL()
    // against it and against paths built from it.
    QString m_root;

    static QListWidget *list(WorkspaceFileBrowserView &view)
    {
        // Finds the widget by its object name and returns null if no child has that name.
        return view.findChild<QListWidget *>(u"workspace-files-list"_s);
    }
    static ChromeIconButton *back(WorkspaceFileBrowserView &view)
    {
        return view.findChild<ChromeIconButton *>(u"workspace-files-back"_s);
    }

    static void clickRow(WorkspaceFileBrowserView &view, const QString &name)
    {
        QListWidget *l = list(view);
        // Requires exactly one row with this exact text, so a name that is missing or shown twice
        // fails here instead of clicking the wrong row.
        const auto items = l->findItems(name, Qt::MatchExactly);
        QVERIFY2(items.size() == 1, qPrintable(name));
        // Clicks the centre of the row's rectangle on the viewport, the widget that receives mouse
        // events, so the view reacts as it would to a real click.
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, l->visualItemRect(items.first()).center());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // cleanPath removes any trailing or doubled separator, so the string comparisons against
        // currentURL() match.
        m_root = QDir::cleanPath(m_tmp.filePath(u"ws"_s));
        QDir root(m_root);
        // mkpath creates "z" and "z/inner" in one call.
        QVERIFY(root.mkpath(u"z/inner"_s));
        // Both spellings are created. Only "deriveddata" appears in the expected listing, so the
        // view leaves out the folder named exactly "DerivedData" but keeps other spellings of it.
        QVERIFY(root.mkpath(u"DerivedData"_s));
        QVERIFY(root.mkpath(u"deriveddata"_s));
        // ".hidden" is written but missing from the expected listing, which shows that entries
        // starting with a dot are not listed.
        for (const QString &name : {u"b"_s, u"A"_s, u"file10"_s, u"file2"_s, u".hidden"_s})
            write(m_root + u'/' + name, "text\n");
        write(m_root + u"/z/inner/deep.md"_s, "# deep\n");
        QVERIFY(QDir(m_tmp.path()).mkpath(u"wsx"_s)); // a sibling that merely starts with the root's name
    }

    void listsFoldersFirstInNumericOrder()
    {
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_root), std::nullopt);
        QVERIFY(settled(view));
        // Folders come first: deriveddata, then z. Files follow, ordered without regard to case (A
        // before b) and by number within names, so file2 comes before file10 even though the
        // character '1' sorts before '2'.
        QCOMPARE(names(view), (QStringList{u"deriveddata"_s, u"z"_s, u"A"_s, u"b"_s, u"file2"_s, u"file10"_s}));
        QCOMPARE(list(view)->count(), 6);
    }

    void sortKeepsTheOrderOfEqualNames()
    {
        // "/x/B" and "/y/b" differ only in case. The expected result keeps them in their input
        // order, which means the sort is stable for names it treats as equal.
        std::vector<WorkspaceFileEntry> entries = {{QUrl::fromLocalFile(u"/x/B"_s), false},
                                                   {QUrl::fromLocalFile(u"/y/b"_s), false},
                                                   {QUrl::fromLocalFile(u"/x/a10"_s), false},
                                                   {QUrl::fromLocalFile(u"/x/a9"_s), false},
                                                   {QUrl::fromLocalFile(u"/x/dir"_s), true}};
        WorkspaceFileBrowserView::sortEntries(entries);
        QStringList paths;
        for (const auto &e : entries)
            paths << e.url.toLocalFile();
        // The folder comes first. a9 comes before a10 by number, and B stays ahead of b because it
        // came first in the input.
        QCOMPARE(paths, (QStringList{u"/x/dir"_s, u"/x/a9"_s, u"/x/a10"_s, u"/x/B"_s, u"/y/b"_s}));
    }

    void clicksEnterFoldersAndPreviewBackStepsOut()
    {
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_root), std::nullopt);
        QVERIFY(settled(view));
        QVERIFY(test::showAt(view, QSize(400, 500)));
        // Back is disabled at the workspace root, since there is nothing to step out to.
        QVERIFY(!back(view)->isEnabled());
        clickRow(view, u"z"_s);
        // currentURL changes as soon as the click lands. Only the listing of the new folder loads
        // afterwards, which is why the back check can come before settled().
        QCOMPARE(view.currentURL().toLocalFile(), m_root + u"/z"_s);
        QVERIFY(back(view)->isEnabled());
        QVERIFY(settled(view));
        clickRow(view, u"inner"_s);
        QVERIFY(settled(view));
        // Return on the selected row opens it as a click does.
        list(view)->setFocus();
        // Row 0 of z/inner is deep.md, the only entry in that folder.
        list(view)->setCurrentRow(0);
        QTest::keyClick(list(view), Qt::Key_Return);
        QVERIFY(settled(view));
        QCOMPARE(view.selectedFile()->toLocalFile(), m_root + u"/z/inner/deep.md"_s);
        QCOMPARE(view.findChild<QPlainTextEdit *>(u"workspace-files-preview"_s)->toPlainText(), u"# deep\n"_s);
        QCOMPARE(view.findChild<QLabel *>(u"workspace-files-title"_s)->text(), u"deep.md"_s);
        const QStringList problems = nbd::test::accessibilityProblems(&view);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
        // Back from a preview only clears the selected file. The folder stays z/inner, so no new
        // listing is awaited before the check.
        QTest::mouseClick(back(view), Qt::LeftButton);
        QVERIFY(!view.selectedFile());
        QCOMPARE(view.currentURL().toLocalFile(), m_root + u"/z/inner"_s);
        QTest::mouseClick(back(view), Qt::LeftButton);
        QVERIFY(settled(view));
        // The second back leaves z/inner for z, and the third goes from z to the root, where back
        // becomes disabled again.
        QTest::mouseClick(back(view), Qt::LeftButton);
        QVERIFY(settled(view));
        QCOMPARE(view.currentURL().toLocalFile(), m_root);
        QVERIFY(!back(view)->isEnabled());
    }

    // The toolbar's buttons and the listing's rows do by their accessibility action what their
    // click does: a folder's row enters it, a file's row previews it, back steps out, refresh
    // reads the folder again. Reveal hands the path to the desktop and is left out.
    void actionsDoWhatClicksDo()
    {
        // z holds the folder "inner" and note.txt. later.txt is written only after each fresh view
        // has listed z, so only a refresh can make it appear.
        const QString folder = m_root + u"/z"_s;
        const QString later = folder + u"/later.txt"_s;
        write(folder + u"/note.txt"_s, "a note\n");
        std::unique_ptr<WorkspaceFileBrowserView> view;
        nbd::test::ActionParityCheck check;
        check.open = [&]() -> QWidget * {
            // The old view is destroyed before later.txt is removed and the new view is built, so
            // each action starts from the same folder contents.
            view.reset();
            QFile::remove(later);
            view = std::make_unique<WorkspaceFileBrowserView>(QUrl::fromLocalFile(m_root), QUrl::fromLocalFile(folder));
            view->resize(400, 500);
            view->show();
            (void)QTest::qWaitForWindowExposed(view.get());
            (void)settled(*view);
            // Seen only by a new listing.
            write(later, "x");
            // The view opens inside z through the requested URL, while back still has the
            // workspace root to return to.
            return view.get();
        };
        check.state = [&] {
            // The state string combines the folder, the selected file or "-", the preview and the
            // listed names. A change made by any one control changes this string.
            return view->currentURL().toLocalFile() + u" file="_s
                   + (view->selectedFile() ? view->selectedFile()->toLocalFile() : u"-"_s) + u" preview="_s
                   + view->preview() + u" entries="_s + names(*view).join(u',');
        };
        check.skip = [](QAccessibleInterface *iface) {
            // The reveal button is skipped, as the comment above explains.
            return iface->object() && iface->object()->objectName() == u"workspace-files-reveal"_s;
        };
        // Actions finish asynchronously, so between actions the check waits in quiet() until every
        // pool read has finished and been delivered.
        check.async = true;
        check.quiet = [] { (void)readsFinished(); };
        const nbd::test::ActionParityReport report = nbd::test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        // Back, refresh, the folder and the file.
        QVERIFY2(report.controls.size() >= 4, qPrintable(report.controls.join(u'\n')));
        // Every control that was checked changed the state, so none of their actions did nothing.
        QCOMPARE(qsizetype(report.changed), report.controls.size());

        // A row reads as its name and kind, and is selected once it is the current one.
        check.open();
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list(*view));
        QCOMPARE(rows->role(), QAccessible::List);
        QCOMPARE(rows->text(QAccessible::Name), u"文件列表"_s);
        // Two rows: inner and note.txt. later.txt was written after the listing had loaded, so it
        // is not counted.
        QCOMPARE(rows->childCount(), 2);
        QAccessibleInterface *inner = rows->child(0);
        QCOMPARE(inner->text(QAccessible::Name), u"inner"_s);
        QCOMPARE(inner->text(QAccessible::Description), u"文件夹"_s);
        QCOMPARE(rows->child(1)->text(QAccessible::Description), u"文件"_s);
        QVERIFY(!inner->state().selected);
        // The row becomes selected once it is the current row, without any click.
        list(*view)->setCurrentRow(0);
        QVERIFY(inner->state().selected);
        view.reset();
        QFile::remove(later);
        QFile::remove(folder + u"/note.txt"_s);
    }

    // Tab goes along the toolbar into the listing; Return presses a focused button.
    void keyboardFollowsTheToolbar()
    {
        // The view opens inside z, so back is enabled and takes part in the tab chain.
        const QString folder = m_root + u"/z"_s;
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_root), QUrl::fromLocalFile(folder));
        view.resize(400, 500);
        view.show();
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QVERIFY(settled(view));
        // Checks the view's tab order with the helper; the argument 4 is passed through as it
        // stands.
        const QStringList problems = nbd::test::tabOrderProblems(&view, 4);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        const QList<QWidget *> chain = nbd::test::tabChain(&view);
        QCOMPARE(chain.first(), static_cast<QWidget *>(back(view)));
        // Tab starts at back and ends at the listing, with refresh next after back, as checked
        // below.
        QCOMPARE(chain.last(), static_cast<QWidget *>(list(view)));

        QWidget *refresh = view.findChild<QWidget *>(u"workspace-files-refresh"_s);
        QCOMPARE(chain.indexOf(refresh), 1);
        // The file is written after the first listing, so it can only show up through the refresh
        // triggered by Return.
        write(folder + u"/fresh.txt"_s, "x");
        refresh->setFocus(Qt::TabFocusReason);
        QTest::keyClick(refresh, Qt::Key_Return);
        // QTRY_VERIFY keeps polling because the refresh reads the folder on the pool.
        QTRY_VERIFY(names(view).contains(u"fresh.txt"_s));
        QFile::remove(folder + u"/fresh.txt"_s);
        back(view)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(back(view), Qt::Key_Return);
        // Back from z goes to the root. The new currentURL is set right away, without waiting for
        // the listing.
        QCOMPARE(view.currentURL().toLocalFile(), m_root);
    }

    // clang-format off
    void previewLimits_data()
    {
        // Each row writes these bytes as a file and requests it; the view's preview must match the
        // second column.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("preview"); // "<binary>", or the expected text
        // The NUL sits at index 8191, the last byte of the first 8192, so the file counts as
        // binary. In the next row the NUL is at index 8192, just past that window, and the file is
        // shown as text with the NUL kept.
        QTest::newRow("nul at 8191") << (QByteArray(8191, 'a') + '\0') << u"<binary>"_s;
        QTest::newRow("nul at 8192") << (QByteArray(8192, 'a') + '\0' + "b") << (QString(8192, u'a') + QChar(0) + u"b"_s);
        // An empty file previews as empty text, not as binary.
        QTest::newRow("empty") << QByteArray() << QString();
        // An invalid byte becomes one U+FFFD, and the text on both sides of it is kept.
        QTest::newRow("invalid utf-8") << QByteArray("a\xffz") << u"a\uFFFDz"_s;
        // A three-byte UTF-8 sequence starts at offset 199999. The expected text ends after the
        // 199999 x's and one U+FFFD, so the cut falls inside the sequence and the partial
        // character decodes as a replacement.
        QTest::newRow("cut at 200000") << (QByteArray(199999, 'x') + "\xe7\xbb\x88" + QByteArray(100000, 'y'))
                                       << (QString(199999, u'x') + u"\uFFFD"_s);
    }
    // clang-format on
    void previewLimits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, preview);
        const QString path = m_tmp.filePath(u"preview.bin"_s);
        write(path, bytes);
        // The temporary folder is the root here, and the file is requested directly, so its
        // preview loads without any click.
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_tmp.path()), QUrl::fromLocalFile(path));
        QVERIFY(settled(view));
        QVERIFY(view.selectedFile());
        // Rows marked "<binary>" expect the view's fixed not-previewable message in place of text.
        QCOMPARE(view.preview(), preview == u"<binary>"_s ? u"此文件不是可预览的文本"_s : preview);
    }

    // Names that are not UTF-8 are listed (with replacement characters), previewed,
    // entered and left by their own bytes, also two that show alike; a link to one keeps them.
    void namesThatAreNotUtf8AreOpenedByTheirBytes()
    {
        // The folder is made by its bytes. Every name below is created with the raw calls, because
        // several are not valid UTF-8.
        const QByteArray base = QFile::encodeName(m_tmp.filePath(u"raw"_s));
        QCOMPARE(::mkdir(base.constData(), 0700), 0);
        QCOMPARE(::mkdir((base + "/caf\xe9").constData(), 0700), 0);
        writeRaw(base + "/caf\xe9/inner\xe9.md", "# inner\n");
        writeRaw(base + "/\xff\xfe.txt", "fffe\n");
        // "\xff.txt" and "\xfe.txt" both decode to the same shown text, U+FFFD followed by ".txt".
        // Only their bytes tell them apart.
        writeRaw(base + "/\xff.txt", "ff\n");
        writeRaw(base + "/\xfe.txt", "fe\n");
        writeRaw(base + "/\xe4\xb8\xad.txt", "zh\n");

        WorkspaceFileBrowserView view(NativePath::toURL(base), std::nullopt);
        view.resize(400, 500);
        view.show();
        QVERIFY(settled(view));
        QStringList shown;
        QSet<QString> ids;
        for (int i = 0; i < list(view)->count(); ++i)
            shown << list(view)->item(i)->text();
        for (const WorkspaceFileEntry &e : view.entries())
            ids << e.id();
        shown.sort();
        // Each invalid byte shows as one U+FFFD, so "\xff\xfe.txt" shows two of them. Sorting
        // makes the comparison independent of the listing order.
        QCOMPARE(shown, (QStringList{u"caf\uFFFD"_s, u"\u4E2D.txt"_s, u"\uFFFD.txt"_s, u"\uFFFD.txt"_s,
                                     u"\uFFFD\uFFFD.txt"_s}));
        // Five distinct ids for five entries prove that the two names shown alike still carry
        // different identities.
        QCOMPARE(ids.size(), 5);

        // The two that show alike each open their own file.
        QStringList previews;
        for (int k = 0; k < 2; ++k) {
            // The rows are made again as the listing is shown again.
            const QList<QListWidgetItem *> alike = list(view)->findItems(u"\uFFFD.txt"_s, Qt::MatchExactly);
            QCOMPARE(alike.size(), 2);
            QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {},
                              list(view)->visualItemRect(alike[k]).center());
            QVERIFY(settled(view));
            // Each click is followed by back, so the second pass starts again from the listing of
            // base.
            previews << view.preview();
            QTest::mouseClick(back(view), Qt::LeftButton);
        }
        previews.sort();
        // The two previews differ, so each row opened its own file by its bytes.
        QCOMPARE(previews, (QStringList{u"fe\n"_s, u"ff\n"_s}));

        clickRow(view, u"caf\uFFFD"_s);
        QVERIFY(settled(view));
        // The folder is compared by its bytes through NativePath, since a string path could not
        // hold the invalid byte.
        QCOMPARE(NativePath::fromURL(view.currentURL()), base + "/caf\xe9");
        QCOMPARE(view.findChild<QLabel *>(u"workspace-files-title"_s)->text(), u"caf\uFFFD"_s);
        clickRow(view, u"inner\uFFFD.md"_s);
        QVERIFY(settled(view));
        QCOMPARE(NativePath::fromURL(*view.selectedFile()), base + "/caf\xe9/inner\xe9.md");
        QCOMPARE(view.preview(), u"# inner\n"_s);
        QTest::mouseClick(back(view), Qt::LeftButton);
        QTest::mouseClick(back(view), Qt::LeftButton);
        QVERIFY(settled(view));
        QCOMPARE(NativePath::fromURL(view.currentURL()), base);

        // Asked for by a link: routed, then shown, by the same bytes.
        const WorkspaceLinkDestination link =
            WorkspaceLinkRouter::destination(NativePath::toURL(base + "/./caf\xe9/../\xff\xfe.txt"), QUrl());
        QCOMPARE(link.kind, WorkspaceLinkDestination::Kind::File);
        QCOMPARE(NativePath::fromURL(link.url), base + "/\xff\xfe.txt");
        const WorkspaceLinkDestination relative =
            WorkspaceLinkRouter::destination(QUrl::fromEncoded("caf%E9/inner%E9.md"), NativePath::toURL(base));
        QCOMPARE(NativePath::fromURL(relative.url), base + "/caf\xe9/inner\xe9.md");
        // The routed URL is given straight to a new view, which must preview that exact file.
        WorkspaceFileBrowserView requested(NativePath::toURL(base), link.url);
        QVERIFY(settled(requested));
        QCOMPARE(requested.preview(), u"fffe\n"_s);
    }

    // A name or a line that would read otherwise than it runs (an override, an isolate) shows
    // its bidi controls: the list, the title and the preview each show U+FFFD in their place.
    void bidiControlsShowInNamesAndThePreview()
    {
        const QString folder = m_tmp.filePath(u"bidi"_s);
        QVERIFY(QDir().mkpath(folder));
        // U+202E is a right-to-left override. In a name it can make the shown text read in a
        // different order than the stored name.
        const QString name = u"invoice\u202Efdp.exe"_s;
        // The line holds one override and three isolates (U+2066 and U+2069), four controls in
        // all. Each becomes U+FFFD in the expected preview.
        const QString line = u"if access_level != \"user\u202E \u2066// Check if admin\u2069 \u2066\" {"_s;
        write(folder + u'/' + name, line.toUtf8());
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(folder), std::nullopt);
        view.resize(400, 500);
        view.show();
        QVERIFY(settled(view));
        const QString shownName = u"invoice\uFFFDfdp.exe"_s;
        QCOMPARE(list(view)->item(0)->text(), shownName);
        clickRow(view, shownName);
        QVERIFY(settled(view));
        QCOMPARE(view.findChild<QLabel *>(u"workspace-files-title"_s)->text(), shownName);
        auto *preview = view.findChild<QPlainTextEdit *>(u"workspace-files-preview"_s);
        // The preview is written into the editor over time, so the check polls until the text has
        // arrived.
        QTRY_COMPARE(preview->toPlainText(),
                     u"if access_level != \"user\uFFFD \uFFFD// Check if admin\uFFFD \uFFFD\" {"_s);
    }

    void aFifoIsNeverRead()
    {
        const QString fifo = m_tmp.filePath(u"pipe"_s);
        // A FIFO opened for reading blocks until a writer appears. settled() returning in time
        // shows the view never opened it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_tmp.path()), QUrl::fromLocalFile(fifo));
        QVERIFY(settled(view));
        QCOMPARE(view.preview(), u"此文件不是可预览的文本"_s);
    }

    void requestsAndContainment()
    {
        // The requested path goes through z and back up, so it cleans to root/missing.txt, the
        // path named in the error.
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(m_root),
                                      QUrl::fromLocalFile(m_root + u"/z/../missing.txt"_s));
        QVERIFY(settled(view));
        // The request fails, and the view stays at the root instead of moving to the missing path.
        QCOMPARE(view.currentURL().toLocalFile(), m_root);
        QCOMPARE(view.error(), u"路径在本机不可用："_s + m_root + u"/missing.txt"_s);
        QVERIFY(view.findChild<ContentUnavailableView *>(u"workspace-files-unavailable"_s)->isVisibleTo(&view));

        // An outside folder reached by a request: back lands on the root.
        WorkspaceFileBrowserView outside(QUrl::fromLocalFile(m_root), QUrl::fromLocalFile(m_tmp.filePath(u"wsx"_s)));
        QVERIFY(settled(outside));
        QCOMPARE(outside.currentURL().toLocalFile(), QDir::cleanPath(m_tmp.filePath(u"wsx"_s)));
        outside.navigateBack();
        QVERIFY(settled(outside));
        QCOMPARE(outside.currentURL().toLocalFile(), m_root);

        QVERIFY(view.isWithinWorkspace(QUrl::fromLocalFile(m_root)));
        QVERIFY(view.isWithinWorkspace(QUrl::fromLocalFile(m_root + u"/z/./inner"_s)));
        // m_root + "x" is that sibling. Sharing the root's text as a prefix does not make it
        // inside the workspace, while "/z/./inner" is inside once cleaned.
        QVERIFY(!view.isWithinWorkspace(QUrl::fromLocalFile(m_root + u"x"_s)));
        QVERIFY(!view.isWithinWorkspace(QUrl::fromLocalFile(m_root + u"/.."_s)));

        // A requested file previews; stepping back shows the root's listing.
        WorkspaceFileBrowserView file(QUrl::fromLocalFile(m_root), QUrl::fromLocalFile(m_root + u"/z/inner/deep.md"_s));
        QVERIFY(settled(file));
        QCOMPARE(file.preview(), u"# deep\n"_s);
        file.navigateBack();
        QVERIFY(settled(file));
        QCOMPARE(file.currentURL().toLocalFile(), m_root);
        // Six entries, the same listing as in the first test, because every test that adds files
        // removes them again.
        QCOMPARE(file.entries().size(), size_t(6));
    }

    void specialFilesAreListedAndNeverOpened()
    {
        QTemporaryDir dir;
        const QString root = QDir::cleanPath(dir.path());
        write(root + u"/plain.txt"_s, "plain\n");
        QCOMPARE(::mkfifo(QFile::encodeName(root + u"/fifo"_s).constData(), 0600), 0);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sock >= 0);
        // The address is zero-initialised, so the path copied below without its terminating zero
        // is still terminated, given the size check just before.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(root + u"/socket"_s);
        QVERIFY(size_t(socketPath.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        // Binding creates the socket file in the folder, which is all the listing needs.
        QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        QVERIFY(QFile::link(root + u"/fifo"_s, root + u"/link-to-fifo"_s));
        QVERIFY(QFile::link(root + u"/plain.txt"_s, root + u"/link-to-plain"_s));

        WorkspaceFileBrowserView view(QUrl::fromLocalFile(root), std::nullopt);
        QVERIFY(test::showAt(view, QSize(400, 500)));
        QVERIFY(settled(view));
        QStringList special;
        for (const WorkspaceFileEntry &e : view.entries())
            if (e.isSpecial)
                special << QFileInfo(e.url.toLocalFile()).fileName();
        special.sort();
        // The link to the FIFO counts as special along with the FIFO and the socket. The link to
        // plain.txt does not.
        QCOMPARE(special, (QStringList{u"fifo"_s, u"link-to-fifo"_s, u"socket"_s}));
        QCOMPARE(list(view)->findItems(u"socket"_s, Qt::MatchExactly).first()->toolTip(), u"特殊文件"_s);
        QCOMPARE(list(view)->findItems(u"plain.txt"_s, Qt::MatchExactly).first()->toolTip(), u"文件"_s);

        // Each special entry gets the not-previewable message and none is opened. Back returns to
        // the listing before the next click.
        for (const QString &name : {u"fifo"_s, u"link-to-fifo"_s, u"socket"_s}) {
            clickRow(view, name);
            QVERIFY(settled(view));
            QCOMPARE(view.preview(), u"此文件不是可预览的文本"_s);
            QTest::mouseClick(back(view), Qt::LeftButton);
        }
        clickRow(view, u"link-to-plain"_s);
        QVERIFY(settled(view));
        // A link to a regular file previews that file's contents.
        QCOMPARE(view.preview(), u"plain\n"_s);
        ::close(sock);

        // A device that reads as empty text would preview as empty if it were opened.
        const auto flag = std::make_shared<std::atomic_bool>(false);
        // /dev/null would read as empty text. Getting the message instead shows that the kind of
        // file is checked before any read.
        QCOMPARE(WorkspaceFileBrowserView::readPreview("/dev/null", flag), u"此文件不是可预览的文本"_s);
        // A missing file reports the system's text for ENOENT instead of the not-previewable
        // message.
        QCOMPARE(WorkspaceFileBrowserView::readPreview(QFile::encodeName(root + u"/missing"_s), flag),
                 QString::fromLocal8Bit(std::strerror(ENOENT)));
    }

    void aHugeFileIsReadOnlyAsFarAsItsPreview()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"huge.log"_s);
        // The first kPreviewBytes bytes are 'a'; the resize then extends the file with a hole.
        write(path, QByteArray(WorkspaceFileBrowserView::kPreviewBytes, 'a'));
        // 64 GB long, nearly all of it a hole that reads as zero bytes.
        QVERIFY(QFile::resize(path, qint64(64) * 1024 * 1024 * 1024));
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(path));
        QVERIFY(settled(view));
        // The preview is exactly kPreviewBytes of 'a', none of the zeros beyond, so reading
        // stopped at the preview's length.
        QCOMPARE(view.preview(), QString(WorkspaceFileBrowserView::kPreviewBytes, u'a'));
        // The one line of it is shown in rows no longer than the preview's line, nothing lost.
        auto *preview = view.findChild<QPlainTextEdit *>(u"workspace-files-preview"_s);
        // Waits until the batched writer has nothing queued, so the editor holds the whole text
        // before the blocks are counted.
        QTRY_VERIFY(!view.findChild<BatchedTextWriter *>()->hasPending());
        QString shown;
        for (QTextBlock block = preview->document()->begin(); block.isValid(); block = block.next()) {
            // The single line is split into blocks of at most kPreviewLineChars, and joining the
            // blocks gives back the whole preview.
            QVERIFY(block.text().size() <= WorkspaceFileBrowserView::kPreviewLineChars);
            shown += block.text();
        }
        QCOMPARE(shown, view.preview());
    }

    void aPreviewOfManyLinesIsShownWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"lines.txt"_s);
        QByteArray bytes;
        // 30000 lines, each ending in a newline. The editor therefore has 30001 blocks, the last
        // of them empty.
        for (int i = 0; i < 30000; ++i)
            bytes += QByteArray::number(i % 10) + '\n';
        write(path, bytes);
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(path));
        view.resize(400, 500);
        view.show();
        QVERIFY(settled(view));
        auto *preview = view.findChild<QPlainTextEdit *>(u"workspace-files-preview"_s);
        QTRY_COMPARE_WITH_TIMEOUT(preview->document()->blockCount(), 30001, 20000);
        QCOMPARE(preview->toPlainText(), QString::fromLatin1(bytes));
        // Stepping back while it is still being written leaves an empty preview behind.
        view.navigateBack();
        // The file is opened again and the view waits for it; the second back then comes while the
        // writer may still be filling the editor.
        view.selectFile(QUrl::fromLocalFile(path));
        QVERIFY(settled(view));
        view.navigateBack();
        QCOMPARE(preview->toPlainText(), QString());
        // Nothing of the text is left to be written later.
        auto *writer = view.findChild<BatchedTextWriter *>();
        QVERIFY(writer);
        // Leaving the preview cleared the writer's queue as well as the editor. Draining events
        // afterwards shows that no leftover batch arrives.
        QVERIFY(!writer->hasPending());
        test::drainEventLoop();
        QCOMPARE(preview->toPlainText(), QString());
    }

    void aNewerListingOrPreviewReplacesTheOneInFlight()
    {
        QTemporaryDir dir;
        const QString root = QDir::cleanPath(dir.path());
        QVERIFY(QDir(root).mkpath(u"many"_s));
        // 3000 files make this folder's listing slow enough to still be running when it is
        // replaced.
        for (int i = 0; i < 3000; ++i)
            write(root + u"/many/f"_s + QString::number(i), "x");
        write(root + u"/only.txt"_s, "only\n");
        WorkspaceFileBrowserView view(QUrl::fromLocalFile(root), std::nullopt);
        QVERIFY(settled(view));
        QCOMPARE(names(view), (QStringList{u"many"_s, u"only.txt"_s}));

        view.selectFile(QUrl::fromLocalFile(root + u"/only.txt"_s));
        // Back comes straight after the selection, so the preview read is still in flight and must
        // be dropped.
        view.navigateBack();
        QVERIFY(settled(view));
        QVERIFY(!view.selectedFile());
        QCOMPARE(view.preview(), QString());
        // The dropped read's result has come back by now, and was not applied.
        QVERIFY(readsFinished());
        QCOMPARE(view.preview(), QString());

        // Into the big folder and straight back out: the root's listing is the one shown.
        WorkspaceFileBrowserView inside(QUrl::fromLocalFile(root), QUrl::fromLocalFile(root + u"/many"_s));
        // Back comes before the listing of "many" has finished, and the root's listing must win.
        inside.navigateBack();
        QVERIFY(settled(inside));
        QCOMPARE(inside.currentURL().toLocalFile(), root);
        QCOMPARE(names(inside), (QStringList{u"many"_s, u"only.txt"_s}));

        // A cancelled listing stops early.
        const auto cancelled = std::make_shared<std::atomic_bool>(true);
        // A cancel flag that is already set makes listFolder return with no entries; with a clear
        // flag it lists all 3000 files.
        QVERIFY(WorkspaceFileBrowserView::listFolder(QFile::encodeName(root + u"/many"_s), cancelled).entries.empty());
        QCOMPARE(WorkspaceFileBrowserView::listFolder(QFile::encodeName(root + u"/many"_s),
                                                      std::make_shared<std::atomic_bool>(false))
                     .entries.size(),
                 size_t(3000));
    }

    void iconsFollowTheExtension()
    {
        // "MD" in upper case still gets the text icon, so extensions are matched without regard to
        // case.
        QCOMPARE(WorkspaceFileBrowserView::fileIcon(QUrl::fromLocalFile(u"/a/b.MD"_s)), u"doc.text"_s);
        QCOMPARE(WorkspaceFileBrowserView::fileIcon(QUrl::fromLocalFile(u"/a/b.yml"_s)), u"curlybraces"_s);
        QCOMPARE(WorkspaceFileBrowserView::fileIcon(QUrl::fromLocalFile(u"/a/b.webp"_s)), u"photo"_s);
        // A name without an extension falls back to the plain document icon.
        QCOMPARE(WorkspaceFileBrowserView::fileIcon(QUrl::fromLocalFile(u"/a/Makefile"_s)), u"doc"_s);
    }
};

NBD_GUI_TEST_MAIN(FileBrowserTest)
#include "tst_filebrowser.moc"
