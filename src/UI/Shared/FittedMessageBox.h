#pragma once

#include <QMessageBox>

namespace nbd {

// A message box that takes its width from what its screen leaves free of the desktop's panels
// as the application reads it (windowreach::availableArea), by the rule Qt's own box follows.
// Qt's box reads its screen's available geometry, which under X11 with several monitors is the
// window manager's single work area cut to that screen: a panel along the edge of one monitor
// can leave nothing of another, and the box then comes out 0 px wide, is never shown, and still
// blocks the window it belongs to. Qt's box sizes itself so again at each request of its layout
// while it is shown, and a window made 0 px wide is taken off the screen (unmapped) until it has
// a size again: the box lays itself out by its own rule at each of them instead.
class FittedMessageBox : public QMessageBox
{
    Q_OBJECT
public:
    using QMessageBox::QMessageBox;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();
    QSize fittedSize(const QScreen *screen);
    bool m_fitting = false;
};

} // namespace nbd
