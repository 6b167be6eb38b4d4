#pragma once

#include "Store/Interactions.h"
#include "UI/Composer/QuestionFlow.h"
#include "UI/Shared/HeightsByWidth.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace nbd {

class CardButton;
class ChromeIconButton;
class ElidedLabel;
class FittedScrollArea;
class MarkdownText;

// One option of the shown question: a number badge (single choice) or a check box (multiple
// choice), the label with its "推荐" tag and the description. A radio button or a check box to
// assistive technology, ticked as the card's flow says; a click asks the card rather than
// ticking the box itself.
class QuestionOptionRow : public QAbstractButton
{
    Q_OBJECT
public:
    QuestionOptionRow(int number, const PendingQuestion::AskUserQuestion::Option &option, bool multiSelect,
                      QWidget *parent = nullptr);
    const QString &label() const { return m_label; }
    bool isRecommended() const { return m_display.recommended; }
    QString displayLabel() const { return m_display.label; }
    // The description as the row lays it out and paints it under the label: its first part.
    const std::optional<QString> &shownDescription() const { return m_description; }
    void setSelected(bool selected);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override { }

private:
    int textWidth(int width) const;

    int m_number;
    QString m_label;
    OptionDisplay m_display;
    std::optional<QString> m_description;
    bool m_multiSelect;
    // A layout asks about the same few widths again and again.
    mutable HeightsByWidth m_heights;
};

class PagedColumn;

// Under a card whose answer the host refused: the host's words, and a button that puts the
// card away without answering (the host may wait still, or no more; the user decides).
class RefusalRow : public QWidget
{
    Q_OBJECT
public:
    // prefix: named `prefix`-refusal (the words) and `prefix`-dismiss (the button).
    RefusalRow(Interactions *interactions, const QString &prefix, QWidget *parent = nullptr);
    // The request the row speaks for; shown while the host's last word on it is a refusal.
    void setRequestId(const QString &id);
    static QString dismissText();

private:
    void refresh();

    QPointer<Interactions> m_interactions;
    QString m_id;
    QLabel *m_text;
    CardButton *m_dismiss;
};

// A pending question set of the agent as a pager: one question at a time with its options, a
// free-text answer, skip, previous and next; the last page submits every answer at once, and
// the close button cancels the whole set.
class QuestionCard : public QWidget
{
    Q_OBJECT
public:
    QuestionCard(Interactions *interactions, PendingQuestion question, QWidget *parent = nullptr);

    // Another request starts from its first question.
    void setQuestion(PendingQuestion question);
    const QuestionFlow &flow() const { return m_flow; }
    // The most the card should be tall (nothing: no limit): where its page is taller, the
    // options give way and scroll, down to a couple of them.
    void setHeightLimit(int limit);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuildPage();
    QWidget *optionRow(qsizetype index, QWidget *owner);
    void orderTabs();
    void refreshState();
    void fitBody();
    int bodyLimit(int width) const;
    void apply(std::optional<QuestionFlow::Submission> submission);

    QPointer<Interactions> m_interactions;
    QuestionFlow m_flow;
    qsizetype m_shownIndex = -1;
    QString m_shownQuestionId;

    int m_heightLimit = 0;
    QHBoxLayout *m_headerRow = nullptr;
    QHBoxLayout *m_footerRow = nullptr;
    QLabel *m_header;
    QLabel *m_questionText;
    FittedScrollArea *m_body;
    QWidget *m_bodyContent;
    QVBoxLayout *m_bodyLayout;
    MarkdownText *m_detail;
    // Options made so far, in order, and the column that makes them a page at a time.
    QList<QuestionOptionRow *> m_options;
    QPointer<PagedColumn> m_optionList;
    QWidget *m_customRow;
    QLineEdit *m_customField;
    ChromeIconButton *m_previous;
    QLabel *m_counter;
    ChromeIconButton *m_next;
    QLabel *m_feedback;
    CardButton *m_skip;
    CardButton *m_primary;
    RefusalRow *m_refusal;
};

// A tool approval the host waits for: the tool's name, the host's reason, reject or allow once.
class ApprovalCard : public QWidget
{
    Q_OBJECT
public:
    ApprovalCard(Interactions *interactions, PendingApproval approval, QWidget *parent = nullptr);
    void setApproval(PendingApproval approval);
    const PendingApproval &approval() const { return m_approval; }
    static QString titleText(const QString &toolName);
    // The reason as shown: the host's, whole.
    QString reasonText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int buttonsWidth() const;
    void placeButtons();

    QPointer<Interactions> m_interactions;
    PendingApproval m_approval;
    QHBoxLayout *m_row;
    QHBoxLayout *m_buttonRow;
    std::array<QWidget *, 2> m_buttons{};
    bool m_buttonsBeside = true;
    int m_titleWidth = 0;
    ElidedLabel *m_title;
    FittedScrollArea *m_reason;
    QString m_reasonText;
    RefusalRow *m_refusal;
};

} // namespace nbd
