#pragma once

#include "UI/Shared/FittedScrollArea.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

class QVBoxLayout;

namespace nbd {

class Interactions;
class LinkButton;

// The question and approval cards of one session that wait for the user, in the store's order
// (the questions first), in a column that scrolls inside the height it is given. However many
// wait, it makes a page of cards, one per event-loop turn, with "显示更多（还有 N 项）" under them
// for the rest; a change of the store's lists adds, moves or removes only the cards it concerns,
// and a card stays (with what the user entered) as long as its request waits.
class PendingCardStack : public FittedScrollArea
{
    Q_OBJECT
public:
    static constexpr qsizetype kCardsPerPage = 10;

    // Cards are at most `cardWidth` wide, centred; `margin` around the column.
    PendingCardStack(Interactions *interactions, int cardWidth, int margin, QWidget *parent = nullptr);

    // Another session starts from its first page.
    void setSessionId(const QString &sessionId);
    // Reads the store's lists again.
    void sync();
    // The most the stack is tall; each question card fits in it on its own.
    void setStackHeightLimit(int limit);

    // The cards made so far, in the order shown.
    QList<QWidget *> cards() const;
    // Requests of the session that wait, shown or not.
    qsizetype waitingCount() const { return m_waiting; }
    // Adds the next page of cards, the keyboard focus on the first of them.
    void showMore();

private:
    struct Entry
    {
        QString key;            // "q:<id>" / "a:<id>"
        QWidget *row = nullptr; // the centred frame, owned by the column
        QWidget *card = nullptr;
    };

    void reconcile();
    void refreshMore();
    void keepInView(QWidget *widget);

    QPointer<Interactions> m_interactions;
    QString m_sessionId;
    int m_cardWidth;
    int m_stackLimit = 0;
    qsizetype m_pageLimit = kCardsPerPage;
    qsizetype m_waiting = 0;
    // Requests of the page shown, cards made or to be made.
    qsizetype m_wanted = 0;
    // Makes the page's next card.
    QTimer m_buildNext;
    QWidget *m_column;
    QVBoxLayout *m_layout;
    LinkButton *m_more;
    QList<Entry> m_shown;
};

} // namespace nbd
