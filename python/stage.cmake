# cmake -DPYTHON=... -DSOURCE=<python dir> -DWORK=<dir> -P stage.cmake
# Installs the package as pip does, entry-point programs included, into WORK/stage, building it
# from a copy in WORK/src: pip builds in the tree it is given, and the sources stay clean.
file(REMOVE_RECURSE ${WORK}/src ${WORK}/stage)
file(COPY ${SOURCE}/halvren ${SOURCE}/pyproject.toml ${SOURCE}/README.md DESTINATION ${WORK}/src
     PATTERN __pycache__ EXCLUDE)
execute_process(COMMAND ${PYTHON} -m pip install -q --no-deps --no-build-isolation --no-index
                        --no-compile --disable-pip-version-check --root-user-action=ignore
                        --target ${WORK}/stage ${WORK}/src
                COMMAND_ERROR_IS_FATAL ANY)
