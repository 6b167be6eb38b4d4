/*
 * Builds the conversation row widgets for user messages, their image attachments, pending steering
 * messages and assistant text as it streams. The widgets report heights through heightForWidth and
 * place their children by hand in resizeEvent. A LayoutRequest from a child, such as a long view
 * that has measured its lines, makes the parent measure and place again. BubbleLabel shows its
 * text either in a QLabel or, when laying it out would cost too much, in a LongTextView.
 * StreamingText cuts its text into StreamingTextPiece widgets, each with its own QTextLayout, so a
 * growing text re-cuts and re-lays out only its last piece.
 */
#include "UI/Conversation/MessageRows.h"

#include "Domain/Graphemes.h"
#include "Domain/BidiIsolate.h"

#include "Store/SessionActions.h"
#include "UI/Conversation/BlockView.h"
#include "UI/Conversation/TextLabels.h"
#include "UI/Shared/BlinkingCursor.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/LongMarkdownView.h"
#include "UI/Shared/LongTextView.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QCoroTask>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Width left free at the leading edge of user and steering rows: a row of width w gives their
// content a column of w - 100 - 8.
constexpr int kUserSpacer = 100;
constexpr int kDefaultSpacing = 8;

// The widest line of the text, unwrapped.
int naturalWidth(const QFontMetrics &fm, const QString &text)
{
    int widest = 0;
    for (QStringView line : QStringView(text).split(u'\n'))
        widest = std::max(widest, fm.horizontalAdvance(line.toString()));
    return widest + 2;
}

} // namespace

// ---- BubbleLabel ----

BubbleLabel::BubbleLabel(const QFont &font, QMargins padding, qreal radius, int maxWidth, QWidget *parent)
    : QWidget(parent)
    , m_label(TextLabels::make(QString(), font, Theme::primaryText(), TextLabels::Wrap | TextLabels::Selectable, this))
    , m_padding(padding)
    , m_radius(radius)
    , m_maxWidth(maxWidth)
    , m_fill(Theme::bubble())
{
}

void BubbleLabel::setText(const QString &text)
{
    // An empty text is never skipped, so setting it still runs the showing, hiding and placing
    // below.
    if (m_text == text && !text.isEmpty())
        return;
    m_text = text;
    // Decided by what laying it out costs, not by its length: ten lines of flags, family emoji
    // or a letter under a thousand marks stall a label as a log of megabytes does. The long view
    // lays out only the lines in sight, long lines and long characters in pieces.
    if (isLongMarkdown(text) || LongTextView::wantsLongView(text)) {
        // The hidden label is cleared so it holds no costly text while the long view shows it.
        m_label->clear();
        m_label->hide();
        // One LongTextView is made and then reused while texts stay long. It takes the label's
        // object name, so a lookup by name finds whichever widget is showing.
        if (!m_long) {
            m_long = new LongTextView(QString(), m_label->font(), std::nullopt, this);
            m_long->setObjectName(m_label->objectName());
        }
        m_long->setText(text);
        m_long->show();
    } else {
        if (m_long) {
            m_long->hide();
            m_long->deleteLater();
            // Cleared at once, not when deleteLater acts, so shown() and sizeHint go back to the
            // label straight away.
            m_long = nullptr;
        }
        m_label->setText(text);
        // A screen reader reads the words, not the direction marks that order the drawing.
        const QString words = text::withoutDirectionControls(text);
        // The accessible name is set only when removing direction controls changed the text;
        // otherwise it is emptied and the label's own text stands.
        m_label->setAccessibleName(words.size() != text.size() ? words : QString());
        m_label->show();
    }
    updateGeometry();
    // Called directly because the widget's size may not change, and the newly shown widget still
    // has to be fitted inside the padding; resizeEvent ignores its argument.
    resizeEvent(nullptr);
}

QWidget *BubbleLabel::shown() const
{
    return m_long ? static_cast<QWidget *>(m_long) : m_label;
}

bool BubbleLabel::event(QEvent *event)
{
    // The long view measured lines it had only estimated: the bubble's height follows.
    if (event->type() == QEvent::LayoutRequest && m_long) {
        updateGeometry();
        // Same refit as in setText, run when the long view asks for layout after measuring its
        // lines.
        resizeEvent(nullptr);
    }
    return QWidget::event(event);
}

void BubbleLabel::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

QSize BubbleLabel::sizeHint() const
{
    // Natural width of the shown text plus horizontal padding. For the user bubble, a 600-wide
    // line gives 632, cut to its 525 maximum; a maxWidth of 0, as the steering bubble uses, means
    // no cap.
    const int inner = m_long ? m_long->naturalWidth() + 2 : naturalWidth(m_label->fontMetrics(), m_label->text());
    int w = inner + m_padding.left() + m_padding.right();
    if (m_maxWidth > 0)
        w = std::min(w, m_maxWidth);
    return {w, heightForWidth(w)};
}

int BubbleLabel::heightForWidth(int width) const
{
    if (m_maxWidth > 0)
        width = std::min(width, m_maxWidth);
    // The height comes from the shown widget at the width left inside the padding, which is kept
    // at least 1.
    const int inner = std::max(1, width - m_padding.left() - m_padding.right());
    return shown()->heightForWidth(inner) + m_padding.top() + m_padding.bottom();
}

void BubbleLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    // The radius is capped at half the height, so a one-line bubble turns into a pill: a radius of
    // 22 on a 40-high bubble is drawn as 20.
    painter.drawRoundedRect(QRectF(rect()), std::min(m_radius, height() / 2.0), std::min(m_radius, height() / 2.0));
}

void BubbleLabel::resizeEvent(QResizeEvent *)
{
    shown()->setGeometry(rect().marginsRemoved(m_padding));
}

// ---- AttachmentImageView ----

namespace {
constexpr int kThumbMaxWidth = 240;
constexpr int kThumbMaxHeight = 220;

} // namespace

AttachmentImageView::AttachmentImageView(SessionActions *sessionActions, const QString &sessionId,
                                         const ImageAttachmentRef &ref, QWidget *parent)
    : QWidget(parent)
    , m_sessionActions(sessionActions)
    , m_sessionId(sessionId)
    , m_ref(ref)
    , m_spinner(new Spinner(14, this))
{
    setObjectName(u"attachment-image"_s);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const QString help = helpText(ref);
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
    setAccessibleDescription(help);
    resize(sizeHint());
    // Centred in the placeholder size set by the resize just above.
    m_spinner->move((width() - m_spinner->sizeHint().width()) / 2, (height() - m_spinner->sizeHint().height()) / 2);
    load();
}

AttachmentImageView::~AttachmentImageView()
{
    // Resetting here expires the weak pointer held by a pending load before any member is
    // destroyed.
    m_alive.reset();
}

QSize AttachmentImageView::placeholderSize(const ImageAttachmentRef &ref)
{
    // The placeholder follows the reported size within fixed bounds: a 1000×50 image gets a 220×80
    // placeholder.
    return {int(std::clamp<qint64>(ref.width, 120, 220)), int(std::clamp<qint64>(ref.height, 80, 160))};
}

QString AttachmentImageView::helpText(const ImageAttachmentRef &ref)
{
    if (ref.name)
        return *ref.name;
    // Without a name, the help reads as width×height and the media type, for example "640×480
    // image/png".
    return QString::number(ref.width) + u"×"_s + QString::number(ref.height) + u' ' + ref.mediaType;
}

QSize AttachmentImageView::sizeHint() const
{
    if (m_image.isNull())
        return placeholderSize(m_ref).boundedTo(QSize(kThumbMaxWidth, kThumbMaxHeight));
    QSize size = m_image.size();
    // Scaled to fit 240×220 with its aspect kept: 800×400 becomes 240×120.
    size.scale(QSize(kThumbMaxWidth, kThumbMaxHeight), Qt::KeepAspectRatio);
    // Keeps a side of an extreme ratio from rounding down to 0: 10000×1 scales to 240×0 and
    // becomes 240×1.
    return size.expandedTo(QSize(1, 1));
}

namespace {

// All parameters are taken by value because the coroutine frame lives on across co_await after the
// caller has returned.
QCoro::Task<void> loadAttachment(QPointer<SessionActions> sessionActions, std::weak_ptr<const bool> alive,
                                 QPointer<AttachmentImageView> view, QString sessionId, QString attachmentId,
                                 std::function<void(QImage)> apply)
{
    if (!sessionActions)
        co_return;
    // An empty optional means no data came, and the view is left with its spinner.
    const std::optional<QByteArray> bytes = co_await sessionActions->imageData(sessionId, attachmentId);
    // The row may have scrolled away or the session changed meanwhile.
    if (alive.expired() || !view || !bytes)
        co_return;
    QImage image;
    // Bytes that do not decode end the load quietly, and the placeholder stays.
    if (!image.loadFromData(*bytes) || image.isNull())
        co_return;
    apply(std::move(image));
}

} // namespace

void AttachmentImageView::load()
{
    if (!m_image.isNull() || !m_sessionActions)
        return;
    QPointer<AttachmentImageView> self(this);
    // The task is not kept, so the callback checks self once more before it touches the view.
    loadAttachment(m_sessionActions, m_alive, self, m_sessionId, m_ref.attachmentId, [self](QImage image) {
        if (!self)
            return;
        self->m_image = std::move(image);
        self->m_spinner->hide();
        // The view is resized to the image's hint before imageLoaded, so the handlers measure the
        // new size.
        self->resize(self->sizeHint());
        self->updateGeometry();
        self->update();
        Q_EMIT self->imageLoaded();
    });
}

void AttachmentImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    // The same rounded path serves as the placeholder's fill and as the clip that rounds the
    // image's corners.
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    if (m_image.isNull()) {
        QColor fill = Theme::primaryText();
        // The placeholder is the text colour at 5% alpha, so it follows the theme.
        fill.setAlphaF(0.05);
        painter.fillPath(clip, fill);
    } else {
        painter.save();
        painter.setClipPath(clip);
        // The image is stretched to the whole rect, which sizeHint has already given its aspect
        // ratio.
        painter.drawImage(QRectF(rect()), m_image);
        painter.restore();
    }
    // The hairline border is drawn over both the placeholder and the image.
    painter.setPen(QPen(Theme::hairline(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, 10, 10);
}

// ---- UserBubble ----

UserBubble::UserBubble(SessionActions *sessionActions, const QString &sessionId, const UserMessageItem &message,
                       QWidget *parent)
    : QWidget(parent)
    , m_sessionActions(sessionActions)
    , m_sessionId(sessionId)
    , m_message(message)
    , m_row(nullptr)
    , m_images(new QWidget(this))
    , m_imageRow(new QHBoxLayout(m_images))
    , m_bubble(new BubbleLabel(Fonts::system(16), QMargins(16, 10, 16, 10), 22, 525, this))
{
    setObjectName(u"user-bubble"_s);
    m_imageRow->setContentsMargins(0, 0, 0, 0);
    m_imageRow->setSpacing(8);
    m_bubble->setObjectName(u"user-bubble-text"_s);
    m_bubble->label()->setObjectName(u"user-message-text"_s);
    m_bubble->setText(message.text);
    // A message of images only hides the bubble; heightForWidth and resizeEvent then skip the text
    // as well.
    m_bubble->setVisible(!message.text.isEmpty());
    rebuildImages();
}

void UserBubble::setMessage(const QString &sessionId, const UserMessageItem &message)
{
    if (sessionId == m_sessionId && message == m_message)
        return;
    // Images are rebuilt only when the session or the image list changes, so editing the text does
    // not fetch loaded images again.
    const bool imagesChanged = sessionId != m_sessionId || message.images != m_message.images;
    m_sessionId = sessionId;
    m_message = message;
    m_bubble->setText(message.text);
    m_bubble->setVisible(!message.text.isEmpty());
    if (imagesChanged)
        rebuildImages();
    updateGeometry();
    Q_EMIT heightMayHaveChanged();
}

QList<AttachmentImageView *> UserBubble::attachments() const
{
    // Direct children only, because the attachment views are created straight under m_images.
    return m_images->findChildren<AttachmentImageView *>(Qt::FindDirectChildrenOnly);
}

void UserBubble::rebuildImages()
{
    for (AttachmentImageView *old : attachments()) {
        // Hidden at once, because deleteLater waits for the event loop.
        old->hide();
        old->deleteLater();
    }
    for (const ImageAttachmentRef &ref : m_message.images) {
        auto *view = new AttachmentImageView(m_sessionActions, m_sessionId, ref, m_images);
        // Each image that arrives can change the row's height, so the row places its children
        // again and tells its owner.
        connect(view, &AttachmentImageView::imageLoaded, this, [this] {
            updateGeometry();
            resizeEvent(nullptr);
            Q_EMIT heightMayHaveChanged();
        });
        m_imageRow->addWidget(view, 0, Qt::AlignVCenter);
    }
    m_images->setVisible(!m_message.images.empty());
}

int UserBubble::heightForWidth(int width) const
{
    // The bubble's column: a row 800 wide gives 800 - 100 - 8 = 692.
    const int column = std::max(1, width - kUserSpacer - kDefaultSpacing);
    int h = 0;
    if (!m_message.images.empty())
        h += m_imageRow->totalSizeHint().height();
    if (!m_message.text.isEmpty()) {
        // The 8-pixel gap between images and text, the same one resizeEvent leaves.
        if (h > 0)
            h += 8;
        // The bubble takes its natural width unless the column is narrower.
        const int bubbleWidth = std::min(m_bubble->sizeHint().width(), column);
        h += m_bubble->heightForWidth(bubbleWidth);
    }
    return h;
}

QSize UserBubble::sizeHint() const
{
    // 500 plus the spacer and spacing, so the column measured is exactly 500.
    return {500, heightForWidth(500 + kUserSpacer + kDefaultSpacing)};
}

bool UserBubble::event(QEvent *event)
{
    // The bubble's long text measured its lines: the row measures the bubble again.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        resizeEvent(nullptr);
    }
    return QWidget::event(event);
}

// Children are placed by hand: everything hugs the trailing edge.
void UserBubble::resizeEvent(QResizeEvent *)
{
    const int column = std::max(1, width() - kUserSpacer - kDefaultSpacing);
    int y = 0;
    if (!m_message.images.empty()) {
        const QSize images = m_imageRow->totalSizeHint();
        const int w = std::min(images.width(), column);
        // Everything is right-aligned at x = width - w: in an 800-wide row, a 300-wide image strip
        // starts at 500.
        m_images->setGeometry(width() - w, 0, w, images.height());
        y += images.height() + 8;
    }
    if (!m_message.text.isEmpty()) {
        const int bubbleWidth = std::min(m_bubble->sizeHint().width(), column);
        m_bubble->setGeometry(width() - bubbleWidth, y, bubbleWidth, m_bubble->heightForWidth(bubbleWidth));
    }
}

// ---- PendingSteeringBubble ----

PendingSteeringBubble::PendingSteeringBubble(const PendingUserMessage &message, QWidget *parent)
    : QWidget(parent)
    , m_row(nullptr)
    , m_bubble(new BubbleLabel(Fonts::callout(), QMargins(14, 10, 14, 10), 16, 0, this))
{
    setObjectName(u"pending-steering-bubble"_s);
    QColor fill = Theme::brand();
    // The tint is the brand colour at 0.07 × 0.9 = 0.063 alpha, with the text also faded to 0.9 of
    // its alpha below.
    fill.setAlphaF(0.07 * 0.9);
    m_bubble->setFill(fill);
    QColor text = Theme::primaryText();
    text.setAlphaF(text.alphaF() * 0.9);
    TextLabels::setColor(m_bubble->label(), text);
    m_bubble->setText(message.text);
}

void PendingSteeringBubble::setMessage(const PendingUserMessage &message)
{
    // No equality check here; BubbleLabel::setText skips a repeated non-empty text itself.
    m_bubble->setText(message.text);
    updateGeometry();
}

QString PendingSteeringBubble::text() const
{
    return m_bubble->text();
}

int PendingSteeringBubble::heightForWidth(int width) const
{
    const int column = std::max(1, width - kUserSpacer - kDefaultSpacing);
    return m_bubble->heightForWidth(std::min(m_bubble->sizeHint().width(), column));
}

QSize PendingSteeringBubble::sizeHint() const
{
    // The bubble's own hint, uncapped because its maxWidth is 0; heightForWidth and resizeEvent
    // apply the column limit.
    return m_bubble->sizeHint();
}

bool PendingSteeringBubble::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // The bubble's long view may have measured its lines, so the row measures and places
        // again.
        updateGeometry();
        resizeEvent(nullptr);
    }
    return QWidget::event(event);
}

void PendingSteeringBubble::resizeEvent(QResizeEvent *)
{
    const int column = std::max(1, width() - kUserSpacer - kDefaultSpacing);
    const int w = std::min(m_bubble->sizeHint().width(), column);
    // Right-aligned in the column, the same way as UserBubble.
    m_bubble->setGeometry(width() - w, 0, w, m_bubble->heightForWidth(w));
}

// ---- StreamingText ----

namespace {
constexpr int kCursorSpacing = 4;
} // namespace

StreamingText::StreamingText(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_cursor(new BlinkingCursor(this))
{
    setObjectName(u"streaming-text"_s);
    setText(text);
}

QStringList StreamingText::chunksOf(const QString &text, qsizetype from, qsizetype *lastStart)
{
    QStringList chunks;
    qsizetype start = from;
    while (start < text.size()) {
        // A line that costs more to lay out than a piece may (one without a break, marks,
        // scripts shaped in context) goes on in the next piece, cut between characters.
        const auto [costEnd, whole] = Graphemes::costBoundEnd(QStringView(text).sliced(start), kPieceLayoutCost);
        // A cheap tail of 500 characters or fewer becomes the last piece.
        if (whole && text.size() - start <= kChunkLength)
            break;
        // The cut goes at the first line feed at or past 500 characters, and only if that lies
        // within the cost bound; the line feed itself belongs to neither piece. A cheap
        // 1200-character text with line feeds at 300, 700 and 1100 gives [0,700), then 499
        // characters from 701 form the last piece, so lastStart is 701.
        const qsizetype cut = text.indexOf(u'\n', start + kChunkLength);
        if (cut >= 0 && cut - start <= costEnd) {
            chunks << text.mid(start, cut - start);
            start = cut + 1;
        } else if (!whole) {
            chunks << text.mid(start, costEnd);
            start += costEnd;
        } else {
            // A cheap tail with no usable line feed is not cut: it all becomes the last piece,
            // however long.
            break;
        }
    }
    // The last piece is always appended, even when empty, so the piece list is never empty after a
    // cut.
    chunks << text.mid(start);
    if (lastStart)
        *lastStart = start;
    return chunks;
}

void StreamingText::setText(const QString &text)
{
    // An equal text returns only once pieces or a long view exist, so the constructor's first call
    // always builds them.
    if (text == m_text && (m_long || !m_chunks.empty()))
        return;
    // A text costlier to lay out than a long text's limits goes to the view that lays out only
    // the lines in sight: the pieces, each laid out whole, would all be laid out at once.
    if (m_long || isLongMarkdown(text)) {
        m_text = text;
        if (!m_long) {
            for (StreamingTextPiece *piece : m_chunks) {
                piece->hide();
                piece->deleteLater();
            }
            m_chunks.clear();
            m_long = new LongTextView(text, Fonts::system(15), std::nullopt, this);
            m_long->setObjectName(u"assistant-text"_s);
            m_long->show();
        } else {
            m_long->setText(text);
        }
        updateGeometry();
        placePieces(0);
        return;
    }
    // The pieces before the last one are fixed by the text before the last piece's start: while
    // the text only grows there, they stay, and the cutting starts again at the last piece.
    size_t kept = 0;
    qsizetype from = 0;
    // Reuse needs more than one piece and a text no shorter than lastStart whose prefix up to
    // lastStart is unchanged. With pieces at 0 and 701, an appended delta keeps the first piece
    // and re-cuts from 701.
    if (m_chunks.size() > 1 && text.size() >= m_lastStart
        && QStringView(text).left(m_lastStart) == QStringView(m_text).left(m_lastStart)) {
        kept = m_chunks.size() - 1;
        from = m_lastStart;
    }
    m_text = text;
    const QStringList tail = chunksOf(text, from, &m_lastStart);
    const size_t count = kept + size_t(tail.size());
    // Pieces beyond the new count are removed from the back, for a text that shrank or was
    // replaced.
    while (m_chunks.size() > count) {
        m_chunks.back()->hide();
        m_chunks.back()->deleteLater();
        m_chunks.pop_back();
    }
    for (size_t i = kept; i < count; ++i) {
        if (i == m_chunks.size()) {
            auto *piece = new StreamingTextPiece(this);
            piece->setObjectName(u"assistant-text"_s);
            piece->show();
            m_chunks.push_back(piece);
        }
        // Only the piece the new text landed in changes; the others keep their layout.
        m_chunks[i]->setText(tail[qsizetype(i - kept)]);
    }
    updateGeometry();
    // The kept pieces keep their text, width and so their places: only the rest move.
    placePieces(kept);
    // Shown after it was placed: a widget shown before it had a size is first sized to its
    // size hint, which lays its text out at another width.
    m_chunks.front()->setVisible(!text.isEmpty());
}

int StreamingText::heightForWidth(int width) const
{
    // The cursor's height is always counted; the pieces and the spacing above the cursor count
    // only when there is text.
    int h = m_cursor->sizeHint().height();
    if (m_long)
        return h + m_long->heightForWidth(width) + kCursorSpacing;
    if (!m_text.isEmpty()) {
        for (const StreamingTextPiece *piece : m_chunks)
            h += piece->heightForWidth(width);
        h += kCursorSpacing;
    }
    return h;
}

QSize StreamingText::sizeHint() const
{
    // A 400-pixel width is used as the nominal width for the hint.
    return {400, heightForWidth(400)};
}

void StreamingText::resizeEvent(QResizeEvent *)
{
    // A new width can change every piece's height, so all of them are placed again.
    placePieces(0);
}

void StreamingText::placePieces(size_t from)
{
    if (m_long) {
        const int h = m_long->heightForWidth(width());
        // The long view takes the full width at its measured height, with the cursor one spacing
        // below it.
        m_long->setGeometry(0, 0, width(), h);
        const QSize cursor = m_cursor->sizeHint();
        m_cursor->setGeometry(0, h + kCursorSpacing, cursor.width(), cursor.height());
        return;
    }
    from = std::min(from, m_chunks.size());
    // A kept piece sits where it was placed, unless the width changed since.
    if (from > 0 && m_chunks[from - 1]->width() != width())
        from = 0;
    // QRect::bottom() is inclusive, so the next piece starts one pixel below it.
    int y = from == 0 ? 0 : m_chunks[from - 1]->geometry().bottom() + 1;
    if (!m_text.isEmpty()) {
        for (size_t i = from; i < m_chunks.size(); ++i) {
            StreamingTextPiece *piece = m_chunks[i];
            const int h = piece->heightForWidth(width());
            piece->setGeometry(0, y, width(), h);
            y += h;
        }
        // With no text the cursor sits at the top with no spacing, matching heightForWidth.
        y += kCursorSpacing;
    }
    const QSize cursor = m_cursor->sizeHint();
    m_cursor->setGeometry(0, y, cursor.width(), cursor.height());
}

// ---- StreamingTextPiece ----

StreamingTextPiece::StreamingTextPiece(QWidget *parent)
    : QWidget(parent)
{
    setFont(Fonts::system(15));
    TextLabels::setColor(this, Theme::primaryText());
    setCursor(Qt::IBeamCursor);
    // Selectable text is not a control to tab through. Its words reach a screen reader through
    // the row, which reads the whole text.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(u"文本"_s);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the layouts above ask heightForWidth for each piece's height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    QTextOption option;
    // A word longer than the width breaks anywhere instead of overflowing the piece.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);
}

void StreamingTextPiece::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The selection is reset because its positions index the old text.
    m_anchor = m_position = 0;
    m_laidOutWidth = -1;
    // The next layOut copies the text into the layout and shapes it again, whatever the width.
    m_layoutTextStale = true;
    updateGeometry();
    update();
}

void StreamingTextPiece::layOut(int width) const
{
    width = std::max(1, width);
    // The layout is cached per width: repeated heightForWidth and paint calls at one width reuse
    // it.
    if (width == m_laidOutWidth)
        return;
    // A new width only breaks the lines again: the text keeps its shaping.
    if (m_layoutTextStale) {
        // Line feeds are line breaks of the one paragraph (a layout breaks lines only at the
        // line separator); the positions stay those of the text.
        QString shown = m_text;
        // One character replaces another, so cursor positions in the layout stay indices into
        // m_text.
        shown.replace(u'\n', QChar::LineSeparator);
        m_layout.setText(shown);
        m_layout.setFont(font());
        m_layoutTextStale = false;
    }
    qreal y = 0;
    m_layout.beginLayout();
    // Lines are created until the text runs out, each the full width and stacked by its height.
    for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    m_layout.endLayout();
    m_laidOutWidth = width;
    // An empty text still gets a line from the layout, but its height is reported as 0.
    m_height = m_text.isEmpty() ? 0 : int(std::ceil(y));
}

int StreamingTextPiece::heightForWidth(int width) const
{
    layOut(width);
    return m_height;
}

QSize StreamingTextPiece::sizeHint() const
{
    return {400, heightForWidth(400)};
}

void StreamingTextPiece::paintEvent(QPaintEvent *)
{
    layOut(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    QList<QTextLayout::FormatRange> selections;
    if (m_anchor != m_position) {
        QTextLayout::FormatRange range;
        // anchor 10 and position 4 select start 4, length 6, whichever way the drag went.
        range.start = std::min(m_anchor, m_position);
        range.length = std::abs(m_position - m_anchor);
        range.format.setBackground(palette().color(QPalette::Highlight));
        range.format.setForeground(palette().color(QPalette::HighlightedText));
        selections << range;
    }
    m_layout.draw(&painter, QPointF(0, 0), selections);
}

int StreamingTextPiece::positionAt(QPointF point) const
{
    layOut(width());
    if (m_layout.lineCount() == 0)
        return 0;
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        // The first line whose bottom is below the point is taken; a point below the text falls to
        // the last line. xToCursor then gives the nearest position on that line.
        if (point.y() < line.y() + line.height() || i == m_layout.lineCount() - 1)
            return line.xToCursor(point.x());
    }
    return int(m_text.size());
}

void StreamingTextPiece::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_position = positionAt(event->position());
    // Shift keeps the old anchor, so a shifted click extends the selection.
    if (!(event->modifiers() & Qt::ShiftModifier))
        m_anchor = m_position;
    update();
}

void StreamingTextPiece::mouseMoveEvent(QMouseEvent *event)
{
    // Dragging moves the selection end only while the left button is held.
    if (!(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    m_position = positionAt(event->position());
    update();
}

void StreamingTextPiece::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer.
    const int at = positionAt(event->position());
    // Going back from at + 1 finds the start of the word under the pointer even when at is already
    // on that start. The end is the next word boundary after it.
    m_anchor = m_layout.previousCursorPosition(std::min(int(m_text.size()), at + 1), QTextLayout::SkipWords);
    m_position = m_layout.nextCursorPosition(m_anchor, QTextLayout::SkipWords);
    update();
}

void StreamingTextPiece::keyPressEvent(QKeyEvent *event)
{
    // Copy is taken even with nothing selected, so it never goes on to the parent.
    if (event->matches(QKeySequence::Copy)) {
        if (const QString selected = selectedText(); !selected.isEmpty())
            QGuiApplication::clipboard()->setText(selected);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        m_anchor = 0;
        m_position = int(m_text.size());
        update();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StreamingTextPiece::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // A font change invalidates both the shaping and the line breaks, and the height along
        // with them.
        m_laidOutWidth = -1;
        m_layoutTextStale = true;
        updateGeometry();
    }
    if (event->type() == QEvent::ApplicationPaletteChange)
        TextLabels::setColor(this, Theme::primaryText());
}

QString StreamingTextPiece::selectedText() const
{
    // Both ends are clamped to the text, so a selection is cut to the text's bounds.
    const int from = std::clamp(std::min(m_anchor, m_position), 0, int(m_text.size()));
    const int to = std::clamp(std::max(m_anchor, m_position), 0, int(m_text.size()));
    return m_text.mid(from, to - from);
}

} // namespace nbd
