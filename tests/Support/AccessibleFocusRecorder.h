#pragma once

#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <algorithm>

namespace nbd::test {

// The focus changes told to assistive technology while it lives, as a screen reader hears them:
// the name and role of each object the focus went to, in order. Qt tells assistive technology
// only while one is running (the platform's accessibility is on, as the desktop's screen reader
// turns it on): it is turned on as a screen reader does, and Qt's updates are taken here instead
// of the desktop's bus until the recorder goes.
class AccessibleFocusRecorder
{
public:
    struct Told
    {
        QString name;
        QAccessible::Role role;
        // The object told of and the objects of its accessible parents, nearest first: a link
        // of a text or an entry of a menu lies inside the widget holding the keyboard.
        QList<QPointer<QObject>> within;
        bool isInside(const QObject *object) const
        {
            return std::any_of(within.begin(), within.end(), [object](const auto &o) { return o == object; });
        }
    };

    AccessibleFocusRecorder()
        : m_previous(QAccessible::installUpdateHandler(&AccessibleFocusRecorder::update))
    {
        current() = this;
        if (QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility()) {
            m_wasActive = platform->isActive();
            platform->setActive(true);
        }
    }
    ~AccessibleFocusRecorder()
    {
        if (QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
            platform->setActive(m_wasActive);
        current() = nullptr;
        QAccessible::installUpdateHandler(m_previous);
    }
    AccessibleFocusRecorder(const AccessibleFocusRecorder &) = delete;
    AccessibleFocusRecorder &operator=(const AccessibleFocusRecorder &) = delete;

    const QList<Told> &told() const { return m_told; }
    // The names told for objects of `role`, in order.
    QStringList names(QAccessible::Role role) const
    {
        QStringList names;
        for (const Told &t : m_told) {
            if (t.role == role)
                names << t.name;
        }
        return names;
    }
    void clear() { m_told.clear(); }

private:
    static AccessibleFocusRecorder *&current()
    {
        static AccessibleFocusRecorder *recorder = nullptr;
        return recorder;
    }
    static void update(QAccessibleEvent *event)
    {
        AccessibleFocusRecorder *recorder = current();
        if (!recorder || event->type() != QAccessible::Focus)
            return;
        QAccessibleInterface *iface = event->accessibleInterface();
        if (!iface || !iface->isValid())
            return;
        QList<QPointer<QObject>> within;
        for (QAccessibleInterface *up = iface; up && within.size() < 64; up = up->parent()) {
            if (QObject *object = up->object())
                within.append(object);
        }
        recorder->m_told.append({iface->text(QAccessible::Name), iface->role(), within});
    }

    QAccessible::UpdateHandler m_previous;
    bool m_wasActive = false;
    QList<Told> m_told;
};

} // namespace nbd::test
