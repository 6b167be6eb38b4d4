#pragma once

#include <QScrollArea>

#include <functional>

namespace nbd {

// A vertical scroll area as tall as its content at the width it gets, up to a limit that may
// depend on that width; content taller than the limit scrolls inside it. Its height follows the
// content's as the content changes. It takes the content's full width (no horizontal scrolling)
// and draws no frame or background of its own.
class FittedScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit FittedScrollArea(QWidget *parent = nullptr);

    // The most it is ever tall; unlimited by default.
    void setHeightLimit(int limit);
    void setHeightLimit(std::function<int(int width)> limit);
    int heightLimit(int width) const;
    // The content's own height at a width, whatever the limit.
    int contentHeight(int width) const;
    // Gives the content its height for the current width at once rather than at the next
    // layout pass, so that what it holds is placed before anything reads or clicks it.
    void placeContent();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<int(int)> m_limit;
};

} // namespace nbd
