# House compile settings for every target of ours.
function(nbd_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  target_compile_definitions(${target} PRIVATE
    QT_NO_CAST_FROM_ASCII QT_NO_URL_CAST_FROM_STRING QT_NO_KEYWORDS QT_NO_CAST_TO_ASCII)
endfunction()

# Precompiled header shared by the core and everything built on it.
set(NBD_PCH_HEADERS
  <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QUrl> <QtCore/QTimer>
  <QtCore/QPointer> <QtNetwork/QNetworkReply> <QtNetwork/QNetworkAccessManager>
  <QCoroTask> <memory> <optional> <vector> <variant> <functional>)

# Compiles every header of `library` once on its own, in a translation unit that includes only
# it. The include check (scripts/check-layers) reads what the compiler read for each unit, so a
# header that no source of its own layer includes is judged too. Not in the sanitizer and fuzz
# builds, which the check does not need.
#   nbd_header_units(<library> [PCH_FROM <target>])
function(nbd_header_units library)
  cmake_parse_arguments(U "" "PCH_FROM" "" ${ARGN})
  if(NBD_SANITIZE OR NBD_FUZZ)
    return()
  endif()
  get_target_property(sources ${library} SOURCES)
  set(units)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.h$")
      continue()
    endif()
    file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR}/src ${source})
    set(unit ${CMAKE_BINARY_DIR}/header-units/${header}.cpp)
    # Written only when it changes, so that a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND units ${unit})
  endforeach()
  if(NOT units)
    return()
  endif()
  add_library(${library}_header_units OBJECT ${units})
  target_link_libraries(${library}_header_units PRIVATE ${library})
  set_target_properties(${library}_header_units PROPERTIES AUTOMOC OFF)
  nbd_target_settings(${library}_header_units)
  if(U_PCH_FROM)
    target_link_libraries(${library}_header_units PRIVATE ${U_PCH_FROM})
    target_precompile_headers(${library}_header_units REUSE_FROM ${U_PCH_FROM})
  endif()
endfunction()
