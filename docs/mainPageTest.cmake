# Run by CTest with INDEX (the check's html/index.html), README and PAGES (the
# guide's files): the reference's main page shows the README's overview and
# links to every page of the guide.
cmake_minimum_required(VERSION 3.25)
file(READ ${INDEX} index)
file(STRINGS ${README} first LIMIT_COUNT 1 REGEX "^A ")
string(REGEX REPLACE "^([^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+).*" "\\1" words "${first}")
string(FIND "${index}" "${words}" at)
if(words STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "the main page lacks the README's overview ('${words}')")
endif()
foreach(page IN LISTS PAGES)
  get_filename_component(name ${page} NAME)
  string(FIND "${index}" "href=\"guide/${name}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the main page has no link to guide/${name}")
  endif()
endforeach()
