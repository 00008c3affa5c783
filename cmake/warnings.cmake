add_library(siteward_warnings INTERFACE)
target_compile_options(siteward_warnings INTERFACE -Wall -Wextra -Werror)
