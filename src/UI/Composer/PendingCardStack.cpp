#include "UI/Composer/PendingCardStack.h"

#include "Store/Interactions.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/Theme.h"

#include <QHash>
#include <QTimer>
#include <QVBoxLayout>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

PendingCardStack::PendingCardStack(Interactions *interactions, int cardWidth, int margin, QWidget *parent)
    : FittedScrollArea(parent)
    , m_interactions(interactions)
    , m_cardWidth(cardWidth)
    , m_column(new QWidget)
    , m_layout(new QVBoxLayout(m_column))
    , m_more(new LinkButton(QString(), Fonts::system(11), u"chevron.down"_s, m_column))
{
    setAccessibleName(u"待处理的请求"_s);
    m_column->setAutoFillBackground(false);
    m_layout->setContentsMargins(margin, margin, margin, margin);
    m_layout->setSpacing(8);
    m_more->setObjectName(u"pending-cards-more"_s);
    m_more->setTextColor([] { return Theme::brand(); });
    m_more->setToolTip(QString());
    m_more->hide();
    m_layout->addWidget(m_more, 0, Qt::AlignHCenter);
    connect(m_more, &QAbstractButton::clicked, this, &PendingCardStack::showMore);
    m_buildNext.setSingleShot(true);
    m_buildNext.setInterval(0);
    connect(&m_buildNext, &QTimer::timeout, this, &PendingCardStack::sync);
    setWidget(m_column);
    // setWidget() turned the content's own fill on; the placer paints the surface.
    m_column->setAutoFillBackground(false);
}

void PendingCardStack::setSessionId(const QString &sessionId)
{
    if (sessionId == m_sessionId)
        return;
    m_sessionId = sessionId;
    m_pageLimit = kCardsPerPage;
    sync();
}

void PendingCardStack::setStackHeightLimit(int limit)
{
    if (limit == m_stackLimit)
        return;
    m_stackLimit = limit;
    setHeightLimit(limit);
    const QMargins margins = m_layout->contentsMargins();
    for (const Entry &entry : std::as_const(m_shown)) {
        if (auto *question = qobject_cast<QuestionCard *>(entry.card))
            question->setHeightLimit(limit - margins.top() - margins.bottom());
    }
}

QList<QWidget *> PendingCardStack::cards() const
{
    QList<QWidget *> shown;
    shown.reserve(m_shown.size());
    for (const Entry &entry : m_shown)
        shown << entry.card;
    return shown;
}

void PendingCardStack::showMore()
{
    const qsizetype before = m_shown.size();
    m_pageLimit = std::max(m_pageLimit, before) + kCardsPerPage;
    reconcile();
    if (m_shown.size() > before) {
        // The keyboard stays where the user was: on the first card added, not wherever hiding
        // the control would send it.
        QWidget *first = m_shown[before].card;
        if (m_more->hasFocus()) {
            if (QWidget *stop = firstTabStop(first))
                stop->setFocus(Qt::OtherFocusReason);
        }
        keepInView(first);
    }
    refreshMore();
}

void PendingCardStack::keepInView(QWidget *widget)
{
    const QPointer<QWidget> target = widget;
    // Once the column has placed it.
    QTimer::singleShot(0, this, [this, target] {
        if (target)
            scrollToShow(this, target);
    });
}

void PendingCardStack::sync()
{
    reconcile();
    refreshMore();
}

void PendingCardStack::reconcile()
{
    struct Wanted
    {
        QString key;
        const PendingQuestion *question = nullptr;
        const PendingApproval *approval = nullptr;
    };
    // One pass over the store's lists; keys and cards only for the page shown.
    std::vector<Wanted> wanted;
    qsizetype waiting = 0;
    if (m_interactions && !m_sessionId.isEmpty()) {
        for (const PendingQuestion &q : m_interactions->pendingQuestions()) {
            if (q.sessionId == m_sessionId && waiting++ < m_pageLimit)
                wanted.push_back({u"q:"_s + q.id, &q, nullptr});
        }
        for (const PendingApproval &a : m_interactions->pendingApprovals()) {
            if (a.sessionId == m_sessionId && waiting++ < m_pageLimit)
                wanted.push_back({u"a:"_s + a.id, nullptr, &a});
        }
    }
    m_waiting = waiting;
    m_wanted = qsizetype(wanted.size());

    QHash<QString, Entry> old;
    old.reserve(m_shown.size());
    for (const Entry &entry : std::as_const(m_shown))
        old.insert(entry.key, entry);
    QList<Entry> next;
    next.reserve(qsizetype(wanted.size()));
    const QMargins margins = m_layout->contentsMargins();
    // One new card per event-loop turn: a card of a host's texts costs tens of milliseconds to
    // make and measure the first time, and a page of them at once would hold the window.
    bool built = false;
    for (const Wanted &w : wanted) {
        Entry entry = old.take(w.key);
        if (!entry.card && built) {
            m_buildNext.start();
            continue;
        }
        if (entry.card) {
            // A question's card keeps its drafts; an approval shows the request as it is now.
            if (auto *card = qobject_cast<ApprovalCard *>(entry.card);
                card && w.approval && card->approval() != *w.approval)
                card->setApproval(*w.approval);
        } else {
            entry.key = w.key;
            if (w.question) {
                auto *card = new QuestionCard(m_interactions, *w.question, m_column);
                if (m_stackLimit > 0)
                    card->setHeightLimit(m_stackLimit - margins.top() - margins.bottom());
                entry.card = card;
            } else {
                entry.card = new ApprovalCard(m_interactions, *w.approval, m_column);
            }
            entry.row = new CenteredColumn(entry.card, m_cardWidth, 0, m_column);
            built = true;
        }
        next.append(entry);
    }
    for (const Entry &gone : std::as_const(old)) {
        m_layout->removeWidget(gone.row);
        gone.row->hide();
        gone.row->deleteLater();
    }
    // In the store's order; cards already in place stay where they are.
    for (qsizetype i = 0; i < next.size(); ++i) {
        QWidget *row = next[i].row;
        const QLayoutItem *item = m_layout->itemAt(int(i));
        if (item && item->widget() == row)
            continue;
        if (m_layout->indexOf(row) >= 0)
            m_layout->removeWidget(row);
        m_layout->insertWidget(int(i), row);
        row->show();
    }
    m_shown = std::move(next);
}

void PendingCardStack::refreshMore()
{
    // Cards of the page still to be made are not more to show.
    const qsizetype remaining = m_waiting - m_wanted;
    if (remaining > 0) {
        const QString text = PagedColumn::moreText(remaining);
        if (m_more->text() != text) {
            m_more->setText(text);
            m_more->setAccessibleName(text);
            m_more->updateGeometry();
        }
    }
    m_more->setVisible(remaining > 0);
}

} // namespace nbd
