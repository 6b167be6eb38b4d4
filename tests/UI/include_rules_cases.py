#!/usr/bin/env python3
"""Builds a small source tree with the house's CMake functions, then plants wrong includes by
every road the compiler takes (plain, absolute path, macro, comment before the path, a
forwarding .inc file, folded and relative spellings) and checks that scripts/check-layers
refuses each by name, and nothing else; the tree's good includes alone pass.

    include_rules_cases.py --source <repository> --work <scratch folder>
                           --cmake <cmake> --ninja <ninja> --cxx <compiler>
"""

import argparse
import os
import shutil
import subprocess
import sys

GOOD = {
    "Base/Log.h": "",
    "Wire/Client.h": '#include "Base/Log.h"',
    "Wire/Extra.h": '#include "Base/Log.h"',
    "Domain/Record.h": '#include "Wire/Client.h"',
    "Connection/Link.h": '#include "Domain/Record.h"',
    "Connection/Link.cpp": '#include "Connection/Link.h"',
    "Session/Model.h": '#include "Domain/Record.h"',
    "Store/App.h": '#include "Connection/Link.h"\n#include "Session/Model.h"',
    "System/Tray.h": '#include "Store/App.h"',
    "UI/Shared/Theme.h": '#include "Base/Log.h"',
    "UI/Composer/Box.h": '#include "UI/Shared/Theme.h"',
    "UI/Conversation/Row.h": '#include "UI/Composer/Box.h"\n#include "Store/App.h"',
    # A view reads the wire and connection headers the store's own headers include.
    "UI/Sidebar/List.cpp": '#include "Store/App.h"\n#include "UI/Shared/Theme.h"',
    "App/Main.cpp": '#include "UI/Conversation/Row.h"\n#include "Wire/Client.h"\n#include "System/Tray.h"',
}

# The file planted, its text ({src}: the tree's src/ folder, absolute), and what the refusal
# names; None where the file must not be named.
BAD = [
    # Domain including Store, by each road.
    ("Domain/PlainRoad.cpp", '#include "Store/App.h"', "Domain/PlainRoad.cpp: Store/App.h"),
    ("Domain/AbsoluteRoad.cpp", '#include "{src}/Store/App.h"', "Domain/AbsoluteRoad.cpp: Store/App.h"),
    ("Domain/MacroRoad.h", '#define NBD_ROAD "Store/App.h"\n#include NBD_ROAD', "Domain/MacroRoad.h: Store/App.h"),
    ("Domain/CommentRoad.cpp", '#include /* the store */ "Store/App.h"', "Domain/CommentRoad.cpp: Store/App.h"),
    ("Domain/Forward.inc", '#include "Store/App.h"', None),
    ("Domain/ForwardRoad.h", '#include "Domain/Forward.inc"', "Domain/ForwardRoad.h: Store/App.h"),
    # A sidebar view including a conversation view, by each road.
    ("UI/Sidebar/PlainRoad.h", '#include "UI/Conversation/Row.h"', "UI/Sidebar/PlainRoad.h: UI/Conversation/Row.h"),
    ("UI/Sidebar/AbsoluteRoad.cpp", '#include "{src}/UI/Conversation/Row.h"',
     "UI/Sidebar/AbsoluteRoad.cpp: UI/Conversation/Row.h"),
    ("UI/Sidebar/MacroRoad.cpp", '#define NBD_ROW <UI/Conversation/Row.h>\n#include NBD_ROW',
     "UI/Sidebar/MacroRoad.cpp: UI/Conversation/Row.h"),
    ("UI/Sidebar/CommentRoad.h", '#include/**/"UI/Conversation/Row.h"', "UI/Sidebar/CommentRoad.h: UI/Conversation/Row.h"),
    ("UI/Sidebar/Forward.inc", '#include "UI/Conversation/Row.h"', None),
    ("UI/Sidebar/ForwardRoad.cpp", '#include "UI/Sidebar/Forward.inc"',
     "UI/Sidebar/ForwardRoad.cpp: UI/Conversation/Row.h"),
    # Folded and relative spellings, and the other layers.
    ("Wire/Bad.cpp", '#include "Connection/Link.h"', "Wire/Bad.cpp: Connection/Link.h"),
    ("Connection/Bad.cpp", '#include "Session/Model.h"', "Connection/Bad.cpp: Session/Model.h"),
    ("Base/Bad.h", "#include <Wire/Client.h>", "Base/Bad.h: Wire/Client.h"),
    ("UI/Sidebar/Bad.cpp", '#include "./Wire/Client.h"', "UI/Sidebar/Bad.cpp: Wire/Client.h"),
    ("UI/Sidebar/Bad2.cpp", '#include "UI//Composer/Box.h"', "UI/Sidebar/Bad2.cpp: UI/Composer/Box.h"),
    ("Store/Bad.cpp", '#include "Store/../UI/Shared/Theme.h"', "Store/Bad.cpp: UI/Shared/Theme.h"),
    ("UI/Composer/Bad.h", '#include "UI/./Conversation/Row.h"', "UI/Composer/Bad.h: UI/Conversation/Row.h"),
    # A wire header a view includes itself, next to the store's that read others.
    ("UI/Tools/Direct.cpp", '#include "Store/App.h"\n#include "Wire/Extra.h"', "UI/Tools/Direct.cpp: Wire/Extra.h"),
    # A header that only a higher layer includes is judged on its own; its includer is not blamed.
    ("Domain/Hidden.h", '#include "Store/App.h"', "Domain/Hidden.h: Store/App.h"),
    ("Store/UsesHidden.cpp", '#include "Domain/Hidden.h"', None),
    ("Odd/Thing.h", "", "Odd/Thing.h: Odd is not a layer"),
    # The views act through the store, never on the wire client.
    ("UI/Settings/Bad.cpp", "struct Settings { int wire(); };\nint use(Settings *settings) { return settings->wire(); }",
     "UI/Settings/Bad.cpp: calls wire()"),
    ("App/Bad.cpp", "struct C { int wire(); };\nstruct M { C *connection(); };\n"
     "int use(M model) { return model.connection() -> wire (); }", "App/Bad.cpp: calls wire()"),
    # A screen's free area is read in one place; a message box is one that sizes itself on it.
    ("UI/Sidebar/Free.cpp", "struct S { int availableGeometry() const; };\n"
     "int use(const S *s) { return s->availableGeometry (); }", "UI/Sidebar/Free.cpp: reads a screen's available"),
    ("UI/Shared/WindowReach.cpp", "struct S { int availableGeometry() const; };\n"
     "int use(const S &s) { return s.availableGeometry(); }", None),
    ("App/Box.cpp", "struct QMessageBox { explicit QMessageBox(int); };\n"
     "QMessageBox *make() { return new QMessageBox(1); }", "App/Box.cpp: makes a QMessageBox"),
    ("App/OnStack.cpp", "struct QMessageBox { explicit QMessageBox(int); };\n"
     "void make() { QMessageBox box{1}; }", "App/OnStack.cpp: makes a QMessageBox"),
    ("App/Fitted.cpp", "struct QMessageBox { explicit QMessageBox(int); };\n"
     "struct FittedMessageBox : QMessageBox { using QMessageBox::QMessageBox; };\n"
     "FittedMessageBox *make() { return new FittedMessageBox(1); }", None),
]

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(IncludeRuleCases LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
include({source}/cmake/NbdTarget.cmake)
file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${{PROJECT_SOURCE_DIR}}/src/*.cpp ${{PROJECT_SOURCE_DIR}}/src/*.h)
add_library(cases STATIC ${{sources}})
target_include_directories(cases PUBLIC ${{PROJECT_SOURCE_DIR}}/src)
nbd_target_settings(cases)
nbd_header_units(cases)
"""


def plant(src, path, text):
    full = os.path.join(src, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as out:
        if path.endswith(".h"):
            # Named in the text too: GCC takes headers of the same text and time for one file.
            out.write("#pragma once\n// %s\n" % path)
        out.write(text.replace("{src}", src) + "\n")


def run(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser()
    for name in ("source", "work", "cmake", "ninja", "cxx"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    tree = os.path.join(args.work, "tree")
    src = os.path.join(tree, "src")
    build = os.path.join(args.work, "build")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(src)
    with open(os.path.join(tree, "CMakeLists.txt"), "w") as out:
        out.write(PROJECT.format(source=args.source))
    for path, text in GOOD.items():
        plant(src, path, text)
    checker = [sys.executable, os.path.join(args.source, "scripts", "check-layers"),
               "--build", build, "--ninja", args.ninja, "--source", tree]

    code, out = run([args.cmake, "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + args.ninja,
                     "-DCMAKE_CXX_COMPILER=" + args.cxx])
    if code != 0:
        sys.exit("configuring the tree failed:\n" + out)
    for state in ("good", "bad"):
        if state == "bad":
            for path, text, _ in BAD:
                plant(src, path, text)
        code, out = run([args.cmake, "--build", build])
        if code != 0:
            sys.exit("building the %s tree failed:\n%s" % (state, out))
        code, out = run(checker)
        if state == "good" and code != 0:
            sys.exit("a tree of good includes was refused:\n" + out)
    if code == 0:
        sys.exit("the wrong includes were not refused:\n" + out)
    failures = []
    for path, _, expected in BAD:
        if expected and expected not in out:
            failures.append("not refused as \"%s\"" % expected)
        if not expected and path + ":" in out:
            failures.append("%s was blamed" % path)
    for path in GOOD:
        if path + ":" in out:
            failures.append("%s was blamed" % path)
    if failures:
        sys.exit("\n".join(failures) + "\nThe check said:\n" + out)
    print("%d wrong includes refused" % sum(1 for _, _, e in BAD if e))


if __name__ == "__main__":
    main()
