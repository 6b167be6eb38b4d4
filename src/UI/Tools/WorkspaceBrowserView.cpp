/*
 * Backs the browser tab. WorkspaceBrowserModel hooks the page's onStarted, onFinished and
 * onRequest callbacks and keeps the address, the back and forward states, the loading flag and the
 * notice text, emitting changed after each update. WorkspaceBrowserView builds the toolbar, a
 * hidden notice bar and a trailing stretch, and on the first show or the first Return in the
 * address field creates the page and model in place of that stretch. Typed text reaches the model
 * through setAddress, and load normalises it and hands it to the page. Every changed signal runs
 * sync, which redraws the toolbar and the notice bar from the model.
 */
#include "UI/Tools/WorkspaceBrowserView.h"

#include "Domain/BidiIsolate.h"
#include "Domain/Graphemes.h"
#include "Domain/Trimming.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Theme.h"
#include "UI/Tools/ToolChrome.h"
#include "UI/Tools/WorkspaceWebPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

WorkspaceBrowserModel::WorkspaceBrowserModel(WorkspaceWebPage *page, QObject *parent)
    : QObject(parent)
    , m_page(page)
{
    // With no page the model hooks no callbacks, so its state changes only through setAddress,
    // load and dismissNotice.
    if (!page)
        return;
    // Each callback captures this, which is why the destructor clears all three of them.
    page->onStarted = [this] {
        m_loading = true;
        updateNavigationState();
        Q_EMIT changed();
    };
    page->onFinished = [this](bool ok) {
        m_loading = false;
        const QUrl url = m_page->url();
        // A failed load or an empty URL keeps the address already shown, for example the text the
        // user typed.
        if (ok && !url.isEmpty())
            m_address = shownAddress(url);
        updateNavigationState();
        Q_EMIT changed();
    };
    page->onRequest = [this](WorkspaceWebPage::Request request, const QString &text) { pageRequested(request, text); };
}

WorkspaceBrowserModel::~WorkspaceBrowserModel()
{
    // Clearing the callbacks keeps the page from calling into this model after it is destroyed.
    if (m_page) {
        m_page->onStarted = nullptr;
        m_page->onFinished = nullptr;
        m_page->onRequest = nullptr;
    }
}

std::optional<QUrl> WorkspaceBrowserModel::normalizedAddress(const QString &typed)
{
    const QString trimmed = text::trimWhitespaceAndNewlines(typed).toString();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl parsed(trimmed);
    const QUrl url = parsed.isValid() && !parsed.scheme().isEmpty() ? parsed : QUrl(u"https://"_s + trimmed);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString WorkspaceBrowserModel::shownAddress(const QUrl &url)
{
    // FullyEncoded gives one spelling per URL, so setStartURL can compare a start URL with the
    // shown address as plain strings.
    return url.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded);
}

void WorkspaceBrowserModel::setAddress(const QString &address)
{
    // sync writes the model's address into the field, and the field's textChanged then calls back
    // here with the same text; this check stops that echo from emitting changed a second time.
    if (m_address == address)
        return;
    m_address = address;
    Q_EMIT changed();
}

void WorkspaceBrowserModel::load(const QString &typed)
{
    const auto url = normalizedAddress(typed);
    // Blank, unparsable and refused addresses leave the model and the page untouched.
    if (!url || !WorkspaceWebPage::loadsAddress(*url))
        return;
    m_address = shownAddress(*url);
    // Another page: what the last one asked for no longer applies, and it is heard again.
    m_notice.clear();
    m_silenced = false;
    m_burst = 0;
    Q_EMIT changed();
    // The notice and burst state are reset before the page starts, so onStarted already sees them
    // cleared.
    if (m_page)
        m_page->load(*url);
}

void WorkspaceBrowserModel::updateNavigationState()
{
    if (!m_page)
        return;
    m_canGoBack = m_page->canGoBack();
    m_canGoForward = m_page->canGoForward();
}

void WorkspaceBrowserModel::dismissNotice()
{
    if (m_notice.isEmpty())
        return;
    m_notice.clear();
    Q_EMIT changed();
}

void WorkspaceBrowserModel::pageRequested(WorkspaceWebPage::Request request, const QString &text)
{
    // A silenced page's requests do not touch the timer or the counter until load resets them.
    if (m_silenced)
        return;
    // The first request, with the timer not yet started, counts as 1. With a limit of 3 and a gap
    // of 1000 ms, requests at 0, 400, 800 and 1200 ms count 1, 2, 3 and 4, and the fourth one
    // silences the page. A request more than 1000 ms after the previous one starts again at 1.
    m_burst = m_lastRequest.isValid() && m_lastRequest.elapsed() < kRequestBurstGapMs ? m_burst + 1 : 1;
    m_lastRequest.start();
    if (m_burst > kRequestBurst) {
        m_silenced = true;
        m_notice = u"此网页接连发出请求，之后的请求不再显示"_s;
        Q_EMIT changed();
        return;
    }
    // The page's text is cut by Graphemes::prefix to kNoticeTextLimit and bidi-isolated, so
    // right-to-left text in it cannot reorder the fixed wording around it.
    const QString shown = text::bidiIsolated(Graphemes::prefix(text, kNoticeTextLimit));
    using Request = WorkspaceWebPage::Request;
    switch (request) {
    case Request::Alert:
        m_notice = u"网页消息：%1"_s.arg(shown);
        break;
    case Request::Confirm:
        m_notice = u"网页请求确认（已拒绝）：%1"_s.arg(shown);
        break;
    case Request::Prompt:
        m_notice = u"网页请求输入（已取消）：%1"_s.arg(shown);
        break;
    case Request::ChooseFiles:
        m_notice = u"网页请求选择文件（已拒绝），可将文件拖到网页上"_s;
        break;
    case Request::Login:
        // An empty text gets the generic wording; otherwise the shown text is placed before the
        // fixed wording.
        m_notice = text.isEmpty() ? u"网页请求登录（已拒绝）"_s : u"%1 请求登录（已拒绝）"_s.arg(shown);
        break;
    case Request::ReachHost:
        m_notice = u"网页请求访问 NBD 主机（已拒绝）：%1"_s.arg(shown);
        break;
    }
    Q_EMIT changed();
}

WorkspaceBrowserView::WorkspaceBrowserView(std::optional<QUrl> startURL, HostAddress hostAddress, QWidget *parent)
    : QWidget(parent)
    , m_startURL(std::move(startURL))
    , m_hostAddress(std::move(hostAddress))
    , m_layout(new QVBoxLayout(this))
    , m_back(new ChromeIconButton(
          u"chevron.left"_s, u"后退"_s, std::nullopt,
          [this] {
              // The page exists only after ensurePage and may be null even then, so every button
              // checks both the model and the page.
              if (m_model && m_model->page())
                  m_model->page()->goBack();
          },
          this))
    , m_forward(new ChromeIconButton(
          u"chevron.right"_s, u"前进"_s, std::nullopt,
          [this] {
              if (m_model && m_model->page())
                  m_model->page()->goForward();
          },
          this))
    , m_reload(new ChromeIconButton(
          u"arrow.clockwise"_s, u"刷新"_s, std::nullopt,
          [this] {
              if (!m_model || !m_model->page())
                  return;
              // One button serves both as stop and as reload; sync switches its symbol and names
              // to match the loading flag.
              if (m_model->isLoading())
                  m_model->page()->stop();
              else
                  m_model->page()->reload();
          },
          this))
    , m_address(new QLineEdit(this))
{
    setObjectName(u"workspace-browser"_s);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    auto *toolbar = new QWidget(this);
    toolbar->setFixedHeight(42);
    auto *row = new QHBoxLayout(toolbar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    m_back->setObjectName(u"workspace-browser-back"_s);
    m_forward->setObjectName(u"workspace-browser-forward"_s);
    m_reload->setObjectName(u"workspace-browser-reload"_s);
    row->addWidget(m_back);
    row->addWidget(m_forward);
    row->addWidget(m_reload);
    m_address->setObjectName(u"workspace-browser-address"_s);
    m_address->setAccessibleName(u"网址"_s);
    m_address->setPlaceholderText(u"输入网址"_s);
    m_address->setFrame(false);
    m_address->setFont(Fonts::system(11));
    m_address->setFixedHeight(28);
    m_address->setTextMargins(9, 0, 9, 0);
    const QColor inset = Theme::inset();
    m_address->setStyleSheet(u"QLineEdit { background: %1; border-radius: 7px; }"_s.arg(inset.name(QColor::HexArgb)));
    row->addWidget(m_address, 1);
    m_layout->addWidget(toolbar);
    m_layout->addWidget(new ThemeRule(&Theme::hairline, this));
    m_noticeBar = buildNoticeBar();
    m_layout->addWidget(m_noticeBar);
    // The stretch must stay the last item of the layout, because ensurePage removes the last item
    // and puts the page there.
    m_layout->addStretch(1);

    // Every change counts as typed, also one made through the field's accessible interface
    // (which edits no key): the toolbar's next sync would otherwise put the old address back.
    connect(m_address, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (m_model)
            m_model->setAddress(text);
    });
    connect(m_address, &QLineEdit::returnPressed, this, [this] {
        // Return before the tab was ever shown creates the page first, so the load has a model to
        // go through.
        ensurePage();
        if (m_model)
            m_model->load(m_address->text());
    });
    // The first sync has no model, so it disables back and forward and keeps the notice bar
    // hidden.
    sync();
}

QWidget *WorkspaceBrowserView::buildNoticeBar()
{
    // Inside the tab, over the page only: the page's requests never cover the window.
    auto *bar = new QWidget(this);
    bar->setObjectName(u"workspace-browser-notice"_s);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 4, 6, 4);
    row->setSpacing(6);
    m_noticeText = new ElidedLabel({}, Qt::ElideRight, bar);
    m_noticeText->setObjectName(u"workspace-browser-notice-text"_s);
    m_noticeText->setFont(Fonts::system(11));
    m_noticeText->setColor(&Theme::primaryText);
    row->addWidget(m_noticeText, 1);
    auto *close = new ChromeIconButton(
        u"xmark"_s, u"关闭提示"_s, std::nullopt,
        [this] {
            if (m_model)
                m_model->dismissNotice();
        },
        bar);
    close->setObjectName(u"workspace-browser-notice-close"_s);
    row->addWidget(close);
    // The bar stays hidden until sync finds a non-empty notice.
    bar->hide();
    return bar;
}

void WorkspaceBrowserView::ensurePage()
{
    // Only the first call creates anything; later calls return at once.
    if (m_model)
        return;
    WorkspaceWebPage *page = createWorkspaceWebPage(this);
    if (page) {
        // The host address is asked for on each check, so a changed host is picked up; with no
        // function, or no address from it, no URL counts as the host.
        page->reachesAgentHost = [hostAddress = m_hostAddress](const QUrl &url) {
            const std::optional<QUrl> host = hostAddress ? hostAddress() : std::nullopt;
            return host && WorkspaceWebPage::reachesHost(url, *host);
        };
        // The QPointer turns a link opened after the view is destroyed into a no-op.
        const QPointer<WorkspaceBrowserView> view = this;
        page->onExternalLink = [view](const QUrl &url) {
            if (view)
                LinkOpener::open(view, url);
        };
    }
    // The model is created even without a page, so m_model is never null after this call;
    // showEvent depends on that.
    m_model = new WorkspaceBrowserModel(page, this);
    connect(m_model, &WorkspaceBrowserModel::changed, this, &WorkspaceBrowserView::sync);
    // The page takes the stretch's place under the toolbar.
    delete m_layout->takeAt(m_layout->count() - 1);
    if (page)
        m_layout->addWidget(page->widget(), 1);
    else
        m_layout->addWidget(new ContentUnavailableView(u"浏览器不可用"_s, u"globe"_s, u"无法加载网页组件"_s, this), 1);
    // Carries over any text typed before the page existed.
    m_model->setAddress(m_address->text());
}

void WorkspaceBrowserView::setStartURL(std::optional<QUrl> startURL)
{
    m_startURL = std::move(startURL);
    if (!m_model || !m_startURL)
        return;
    // Comparing in the shown form means a start URL that is already displayed is not loaded again.
    if (WorkspaceBrowserModel::shownAddress(*m_startURL) != m_model->address())
        m_model->load(m_startURL->toString(QUrl::FullyEncoded));
}

void WorkspaceBrowserView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    ensurePage();
    // Only an empty address loads the start URL, so showing the tab again keeps the page the user
    // is on.
    if (m_model->address().isEmpty() && m_startURL)
        m_model->load(m_startURL->toString(QUrl::FullyEncoded));
}

void WorkspaceBrowserView::sync()
{
    const bool loading = m_model && m_model->isLoading();
    m_back->setEnabled(m_model && m_model->canGoBack());
    m_forward->setEnabled(m_model && m_model->canGoForward());
    m_reload->setSymbolName(loading ? u"xmark"_s : u"arrow.clockwise"_s);
    const QString help = loading ? u"停止"_s : u"刷新"_s;
    m_reload->setToolTip(plainToolTip(help));
    m_reload->setAccessibleName(help);
    m_reload->setAccessibleDescription(help);
    // Writing the text only when it differs avoids moving the cursor and firing textChanged while
    // the user types.
    if (m_model && m_address->text() != m_model->address())
        m_address->setText(m_model->address());
    const QString notice = m_model ? m_model->notice() : QString();
    if (m_noticeText->text() != notice)
        m_noticeText->setText(notice);
    m_noticeBar->setVisible(!notice.isEmpty());
}

void WorkspaceBrowserView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::canvas());
    // The notice bar has no background of its own, so the view paints one under the bar's area.
    if (m_noticeBar->isVisible())
        painter.fillRect(m_noticeBar->geometry(), Theme::inset());
}

} // namespace nbd
