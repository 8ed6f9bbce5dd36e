# The training-data cache reads the training record layout.
target_link_libraries(console PUBLIC Common_mapping)
