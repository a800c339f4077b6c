# The library is built from rooms, one target each. A room sees only what its
# doors allow, so a forbidden include fails to compile instead of waiting for
# review:
#
#   core      itself                      no Asio/Beast, no GTK/WebKit
#   server    core, itself, Asio/Beast    never desktop
#   desktop   core, itself, GTK/WebKit    never server, no Asio/Beast
#   capi      itself                      public headers only
#   facade    core, server, desktop       the renderers' interface headers
#   python    itself (python/)            public headers only
#
# Every room sees include/ (the public headers). A room's view of src/ is a
# folder of links to the rooms it may include (build/<preset>/doors/<room>).
# Boost and nlohmann share /usr/include, so a path alone cannot keep Asio or
# Beast out: a room without them gets a folder placed first on its path that
# shadows the configuration header every Asio and every Beast header starts
# with. GTK/WebKit are on no room's path but the desktop's (pkg-config).

set(TILVANE_DOORS_DIR ${PROJECT_BINARY_DIR}/doors)

# tilvane_room(<target> <room> [SEES <room>...] [NO_ASIO])
function(tilvane_room target room)
  cmake_parse_arguments(arg "NO_ASIO" "" "SEES" ${ARGN})
  set(view ${TILVANE_DOORS_DIR}/${room}/src)
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(seen IN LISTS arg_SEES)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${seen} ${view}/${seen} SYMBOLIC)
  endforeach()

  if(arg_NO_ASIO)
    set(poison ${TILVANE_DOORS_DIR}/${room}/poison)
    file(CONFIGURE OUTPUT ${poison}/boost/asio/detail/config.hpp
      CONTENT "#error \"${room} may not include Asio\"\n")
    file(CONFIGURE OUTPUT ${poison}/boost/beast/core/detail/config.hpp
      CONTENT "#error \"${room} may not include Beast\"\n")
    target_include_directories(${target} BEFORE PRIVATE ${poison})
  endif()

  target_include_directories(${target} PRIVATE ${view} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # Only the public headers' declarations are visible outside the library.
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# Exports from <target> (a shared object) only what <script> lists.
function(tilvane_version_script target script)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Links the rooms themselves (their object files) into <target>, for programs
# that call internal functions. Such a program must not link tilvane::tilvane
# as well: it would hold every global of the library twice.
function(tilvane_link_rooms target)
  get_property(rooms GLOBAL PROPERTY TILVANE_LIBRARY_ROOMS)
  target_link_libraries(${target} PRIVATE ${rooms})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  set_property(GLOBAL APPEND PROPERTY TILVANE_ROOM_PROGRAMS ${target})
endfunction()

# Run once the whole project is configured (see the top-level CMakeLists.txt).
function(tilvane_check_room_programs)
  get_property(programs GLOBAL PROPERTY TILVANE_ROOM_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(links ${program} LINK_LIBRARIES)
    if("tilvane" IN_LIST links OR "tilvane::tilvane" IN_LIST links)
      message(FATAL_ERROR "${program} links the rooms and libtilvane.so: one of them only")
    endif()
  endforeach()
endfunction()
