#include "UI/Shared/AppStartup.h"

#include "UI/Shared/Accessibility.h"
#include "UI/Shared/FontFallbacks.h"
#include "UI/Shared/LazyIcon.h"
#include "UI/Shared/Theme.h"
#include "UI/Shared/WindowReach.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QTranslator>
#include <QWidget>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Qt's own texts (file and message dialogs, standard buttons, the entries of a web page's
// context menu) in the system's language; where Qt has no translation for it, in Simplified
// Chinese like the rest of the interface. Each catalogue is small and read once; the web
// engine's words need no part of the engine.
void installQtTranslations(QApplication &app)
{
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString &catalogue : {u"qtbase"_s, u"qtwebengine"_s}) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QLocale::system(), catalogue, u"_"_s, directory)
            || translator->load(QLocale(QLocale::Chinese, QLocale::China), catalogue, u"_"_s, directory))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

// Qt's stock icons (the menu bar's overflow arrow, the line edit's clear button, the dialogs'
// icons) are image files, and reading the first of them loads every image-format plugin with
// its libraries. The main window's menu bar asks for its overflow arrow when it is built; the
// icons are read when first drawn instead. The style is otherwise the desktop's own.
class LazyStandardIconStyle : public QProxyStyle
{
public:
    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const override
    {
        // An option describes its caller's state at this moment: such an icon is made now.
        if (option)
            return QProxyStyle::standardIcon(icon, option, widget);
        QPointer<const QProxyStyle> self = this;
        QPointer<const QWidget> target = widget;
        return lazyIcon([self, target, icon]() -> QIcon {
            const QStyle *style = self ? self->baseStyle() : QApplication::style();
            return style->standardIcon(icon, nullptr, target);
        });
    }

    // A flat button draws no frame, and the desktop's style no focus with it; a dialog's
    // default button wears the same accent frame whether it has the focus or not. Both show the
    // ring the application's own controls draw, when the focus came from the keyboard.
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        QProxyStyle::drawControl(element, option, painter, widget);
        const auto *button = element == CE_PushButton ? qstyleoption_cast<const QStyleOptionButton *>(option) : nullptr;
        const bool ringless =
            button && (button->features & (QStyleOptionButton::Flat | QStyleOptionButton::DefaultButton));
        if (ringless && (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange))
            paintFocusRing(painter, option->rect, 6);
    }
};

} // namespace

bool webEngineSandboxOffForRoot()
{
    static const bool off = [] {
        // The engine's sandbox cannot start for root and the engine then ends the whole process
        // on the first web view: as root the views run without it rather than take the app down.
        if (::geteuid() != 0 && ::getuid() != 0)
            return false;
        if (!qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        return true;
    }();
    return off;
}

void prepareApplication()
{
    QApplication::setOrganizationName(u"Nimbrel"_s);
    QApplication::setApplicationName(u"Nimbrel Deck"_s);
    QApplication::setDesktopFileName(u"dev.nimbrel.Deck"_s);
    // Before anything can start the web engine, which reads its switches once as it starts.
    webEngineSandboxOffForRoot();
    // No GL here: the web views prepare the shared GL context they need when the first of
    // them loads (WebViewLibrary), so a start that shows none never loads a GL driver.
}

void finishApplicationSetup(QApplication &app)
{
    QApplication::setStyle(new LazyStandardIconStyle);
    app.setFont(Fonts::body());
    // Before any text is laid out: the first texts of a rare script find their fonts' answers.
    startFontFallbackWarmUp();
    // A forced appearance recolours the stock widgets too; otherwise the desktop's palette
    // stays and decides the appearance.
    if (!qgetenv("NBD_APPEARANCE").isEmpty())
        QApplication::setPalette(Theme::palette(Theme::appearance()));
    installQtTranslations(app);
    Accessibility::install();
    windowreach::install(app);
}

} // namespace nbd
