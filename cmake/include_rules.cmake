# The layering of the sources, checked. Each layer includes only itself and the layers below it:
#   Base <- Wire <- Domain <- Connection, Session <- Store <- System, UI <- App
# (Connection and Session stand side by side and include neither the other.) The views include
# no wire or connection header: they read the store and the session models, and call no
# wire() to reach the wire client through them.
#
# Inside UI, every family builds on UI/Shared; besides that a family may include only the
# families it places views of, one way:
#   Conversation -> Composer, Inspection   (the composer, goal banner and question/approval cards
#                                           in the bottom dock; the trajectory, run summary,
#                                           subagent catalogue and read-only composer)
#   Sidebar      -> Settings               (the settings sheet)
#   Tools        -> Composer, Inspection   (the cards of the side chat; the run inspector)
# Composer, Inspection, Settings, QuickAsk and Shared include no other family, so the edges
# form no cycle.
#
# An include is judged by the path it names after folding "./" and repeated slashes, so a
# spelling cannot slip past; a path with ".." is refused outright (name headers from src/).
#
# src/CMakeLists.txt includes this file: the check runs when the build is configured and again
# before the libraries build whenever a source changes. The unit test runs it as
#   cmake -DSOURCE_DIR=<repository> -P include_rules.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(nbd_check_includes source_dir)
  set(layers Base Wire Domain Connection Session Store System UI App)
  set(below_Base)
  set(below_Wire Base)
  set(below_Domain Base Wire)
  set(below_Connection Base Wire Domain)
  set(below_Session Base Wire Domain)
  set(below_Store Base Wire Domain Connection Session)
  set(below_System Base Wire Domain Connection Session Store)
  set(below_UI Base Domain Session Store System)
  set(below_App Base Wire Domain Connection Session Store System UI)
  set(allowed_Conversation Composer Inspection)
  set(allowed_Sidebar Settings)
  set(allowed_Tools Composer Inspection)

  file(GLOB_RECURSE files RELATIVE ${source_dir}/src ${source_dir}/src/*.h ${source_dir}/src/*.cpp)
  list(LENGTH files file_count)
  if(file_count EQUAL 0)
    message(FATAL_ERROR "no sources under ${source_dir}/src")
  endif()

  set(violations)
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^([A-Za-z]+)/")
      list(APPEND violations "${file}: not in a layer folder")
      continue()
    endif()
    set(layer ${CMAKE_MATCH_1})
    if(NOT layer IN_LIST layers)
      list(APPEND violations "${file}: ${layer} is not a layer of include_rules.cmake")
      continue()
    endif()
    set(family)
    if(layer STREQUAL "UI")
      if(NOT file MATCHES "^UI/([A-Za-z]+)/")
        list(APPEND violations "${file}: not in a family folder")
        continue()
      endif()
      set(family ${CMAKE_MATCH_1})
    endif()

    # The store's headers carry the wire client in their own signatures, so the include check
    # alone leaves a view free to call through the store: a view asks the store to act.
    if(layer STREQUAL "UI" OR layer STREQUAL "App")
      file(STRINGS ${source_dir}/src/${file} wire_calls REGEX "(\\.|->)[ \t]*wire[ \t]*\\(")
      if(wire_calls)
        list(APPEND violations "${file}: calls wire() (views act through the store, never on the wire client)")
      endif()
    endif()

    file(STRINGS ${source_dir}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(written ${CMAKE_MATCH_1})
      # Fold the spellings the compiler treats as the same file.
      string(REGEX REPLACE "/+" "/" included "${written}")
      string(REGEX REPLACE "^(\\./)+" "" included "${included}")
      string(REGEX REPLACE "/(\\./)+" "/" included "${included}")
      if(included MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND violations "${file}: ${written} (a relative path, name headers from src/)")
        continue()
      endif()
      if(NOT included MATCHES "^([A-Za-z]+)/")
        continue() # a library header, or the file's own moc output
      endif()
      set(target ${CMAKE_MATCH_1})
      if(NOT target IN_LIST layers)
        continue() # a library's header (QtCore/…, xcb/…)
      endif()
      if(NOT target STREQUAL layer AND NOT target IN_LIST below_${layer})
        list(APPEND violations "${file}: ${written} (${layer} may include only ${below_${layer}})")
      elseif(family AND included MATCHES "^UI/([A-Za-z]+)/")
        set(other ${CMAKE_MATCH_1})
        if(NOT other STREQUAL family AND NOT other STREQUAL "Shared" AND NOT other IN_LIST allowed_${family})
          list(APPEND violations "${file}: ${written} (${family} may use only Shared and the families listed in include_rules.cmake)")
        endif()
      endif()
    endforeach()
  endforeach()

  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Sources include what their layer must not:\n  ${text}")
  endif()
  message(STATUS "${file_count} sources checked")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "SOURCE_DIR is not set")
  endif()
  nbd_check_includes(${SOURCE_DIR})
endif()
