#include "System/ProcessEnvironment.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace nbd::processenvironment {

namespace {

char **s_array = nullptr; // the array reserveRoom() made, never freed
std::size_t s_slots = 0;  // its slots, the closing null one left out

std::size_t countOf(char **array)
{
    std::size_t n = 0;
    while (array && array[n])
        ++n;
    return n;
}

// A slot a reader on another thread may load at any time: the text it points at is complete
// before the pointer is seen.
void publish(char **slot, char *text)
{
    std::atomic_ref<char *>(*slot).store(text, std::memory_order_release);
}

} // namespace

void reserveRoom(int variables)
{
    if (variables <= 0 || (s_array && environ == s_array))
        return;
    const std::size_t used = countOf(environ);
    const std::size_t slots = used + std::size_t(variables);
    // Zeroed: every slot past the variables ends the array.
    auto **array = static_cast<char **>(std::calloc(slots + 1, sizeof(char *)));
    if (!array)
        return;
    if (used)
        std::memcpy(array, environ, used * sizeof(char *));
    environ = array;
    s_array = array;
    s_slots = slots;
}

bool setInPlace(const char *name, const QByteArray &value)
{
    const std::size_t length = std::strlen(name);
    if (length == 0 || std::strchr(name, '='))
        return false;
    const auto textOf = [&] {
        const QByteArray text = QByteArray(name) + '=' + value;
        char *copy = static_cast<char *>(std::malloc(std::size_t(text.size()) + 1));
        if (copy)
            std::memcpy(copy, text.constData(), std::size_t(text.size()) + 1);
        return copy;
    };
    // The variable set already: its slot is replaced where it is, in whoever's array.
    for (char **slot = environ; slot && *slot; ++slot) {
        if (std::strncmp(*slot, name, length) == 0 && (*slot)[length] == '=') {
            char *text = textOf();
            if (!text)
                return false;
            publish(slot, text);
            return true;
        }
    }
    // A new variable goes in the first free slot of our own array, while one is left: the
    // slot after it is null already and ends the array.
    if (!s_array || environ != s_array)
        return false;
    const std::size_t used = countOf(s_array);
    if (used >= s_slots)
        return false;
    char *text = textOf();
    if (!text)
        return false;
    publish(&s_array[used], text);
    return true;
}

} // namespace nbd::processenvironment
