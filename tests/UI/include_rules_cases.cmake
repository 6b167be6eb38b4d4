# Plants one wrong include at a time in a small source tree and checks that the include rules
# refuse it by name; the tree's good includes alone pass.
#   cmake -DRULES=<include_rules.cmake> -DWORK_DIR=<scratch folder> -P include_rules_cases.cmake
cmake_minimum_required(VERSION 3.25)

set(good_files
  "Base/Log.h|#include <QtCore/QLoggingCategory>"
  "Wire/Client.h|#include \"Base/Log.h\""
  "Domain/Record.h|#include \"Wire/Client.h\""
  "Connection/Link.cpp|#include \"Domain/Record.h\"\n#include \"Link.moc\""
  "Session/Model.h|#include \"Domain/Record.h\""
  "Store/App.h|#include \"Connection/Link.h\"\n#include \"Session/Model.h\""
  "System/Tray.h|#include \"Store/App.h\""
  "UI/Conversation/Row.h|#include \"UI/Composer/Box.h\"\n#include \"Store/App.h\""
  "UI/Composer/Box.h|#include \"UI/Shared/Theme.h\""
  "App/Main.cpp|#include \"UI/Conversation/Row.h\"\n#include \"Wire/Client.h\"")

# Each case: the file it adds, its include, and the words the refusal must hold.
set(cases
  "Domain/Bad.h|#include \"Store/App.h\"|Domain/Bad.h: Store/App.h"
  "Wire/Bad.cpp|#include \"Connection/Link.h\"|Wire/Bad.cpp: Connection/Link.h"
  "Connection/Bad.cpp|#include \"Session/Model.h\"|Connection/Bad.cpp: Session/Model.h"
  "Base/Bad.h|#include <Wire/Client.h>|Base/Bad.h: Wire/Client.h"
  "UI/Sidebar/Bad.cpp|#include \"./Wire/WireClient.h\"|UI/Sidebar/Bad.cpp: ./Wire/WireClient.h"
  "UI/Sidebar/Bad2.cpp|#include \"UI//Composer/Box.h\"|UI/Sidebar/Bad2.cpp: UI//Composer/Box.h"
  "Store/Bad.cpp|#include \"Store/../UI/Shared/Theme.h\"|a relative path"
  "UI/Composer/Bad.h|#include \"UI/./Conversation/Row.h\"|UI/Composer/Bad.h: UI/./Conversation/Row.h"
  "UI/Settings/Bad.cpp|auto client = settings->wire()|UI/Settings/Bad.cpp: calls wire()"
  "App/Bad.cpp|auto client = model.connection() -> wire ()|App/Bad.cpp: calls wire()")

function(plant root entry)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 text)
  string(REPLACE "\\n" "\n" text "${text}")
  file(WRITE ${root}/src/${path} "${text}\n")
endfunction()

function(run_rules root out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${RULES}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(root ${WORK_DIR}/good)
file(REMOVE_RECURSE ${root})
foreach(entry IN LISTS good_files)
  plant(${root} "${entry}")
endforeach()
run_rules(${root} result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree of good includes was refused:\n${text}")
endif()

set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  set(root ${WORK_DIR}/case${index})
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS good_files)
    plant(${root} "${entry}")
  endforeach()
  plant(${root} "${case}")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 2 expected)
  run_rules(${root} result text)
  string(FIND "${text}" "${expected}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "not refused as \"${expected}\":\n${text}")
  endif()
endforeach()
message(STATUS "${index} wrong includes refused")
