DROP TABLE group_metadata;
