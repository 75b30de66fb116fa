-- The six tables of a wiki database that wiki_query reads. The wiki server
-- owns the real schema; this one serves the demo wiki and the tests, and loads
-- into SQLite and into MariaDB/MySQL (create the MariaDB database with
-- "character set utf8mb4" so that the text columns hold utf8mb4).
create table data (title longtext, data longtext);
create table history (id longtext, title longtext, data longtext, date longtext, ip longtext, send longtext, leng longtext, hide longtext, type longtext);
create table rc (id longtext, title longtext, date longtext, type longtext);
create table topic (code longtext, id longtext, data longtext, date longtext, ip longtext, block longtext, top longtext);
create table user_set (id longtext, name longtext, data longtext);
create table other (name longtext, data longtext);
