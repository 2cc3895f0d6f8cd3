# Installs the page's locked npm packages when node_modules is missing or was
# installed from another package-lock.json. Called with WEB_DIR and NPM.
set(lock ${WEB_DIR}/package-lock.json)
set(mark ${WEB_DIR}/node_modules/.quorvel-lock)
file(READ ${lock} want)
set(have "")
if(EXISTS ${mark})
  file(READ ${mark} have)
endif()
if(have STREQUAL want AND EXISTS ${WEB_DIR}/node_modules/three/package.json
   AND EXISTS ${WEB_DIR}/node_modules/esbuild/package.json)
  return()
endif()
message(STATUS "npm ci in ${WEB_DIR}")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc})")
endif()
file(WRITE ${mark} "${want}")
