DROP TABLE tc_tokens;
