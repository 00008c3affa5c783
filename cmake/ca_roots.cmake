# Filled in by the root-certificate embedding.
set(SITEWARD_GENERATED_SOURCES "")
