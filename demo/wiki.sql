-- A small wiki for trying wiki_query: pages, revisions, recent changes, one
-- discussion topic and the settings that masking and rendering read.
insert into data (title, data) values
  ('Main page', 'Welcome to the demo wiki. See [[Sandbox]] & <b>bold</b> text.'),
  ('Sandbox', 'Anything goes here.'),
  ('Gardening', 'Tomatoes need sun; basil likes it warm.'),
  ('user:Alice', 'Alice''s own page.'),
  ('category:Plants', 'Pages about plants.'),
  ('file:Logo.png', 'The wiki''s logo.');

insert into history (id, title, data, date, ip, send, leng, hide, type) values
  ('1', 'Main page', 'Welcome.', '2026-12-01 09:00:00', 'Alice', 'first version', '+8', '', ''),
  ('2', 'Main page', 'Welcome to the demo wiki. See [[Sandbox]] & <b>bold</b> text.',
   '2026-12-02 10:30:00', '10.0.0.7', 'links and markup', '+55', '', ''),
  ('1', 'Sandbox', 'Anything goes here.', '2026-12-03 11:00:00', 'Bob', 'new page', '+19', '', ''),
  ('1', 'Gardening', 'Tomatoes need sun; basil likes it warm.', '2026-12-04 12:15:00', 'Alice',
   'new page', '+39', 'O', '');

insert into rc (id, title, date, type) values
  ('1', 'Main page', '2026-12-01 09:00:00', ''),
  ('2', 'Main page', '2026-12-02 10:30:00', ''),
  ('1', 'Sandbox', '2026-12-03 11:00:00', ''),
  ('1', 'Gardening', '2026-12-04 12:15:00', '');

insert into topic (code, id, data, date, ip, block, top) values
  ('1', '1', 'Shall we add a page on compost?', '2026-12-05 08:00:00', 'Alice', '', 'O'),
  ('1', '2', 'Yes, I can start it.', '2026-12-05 08:30:00', '10.0.0.7', '', ''),
  ('1', '3', 'This post was hidden by an administrator.', '2026-12-05 09:00:00', 'Bob', 'O', '');

insert into user_set (id, name, data) values
  ('Alice', 'acl', 'owner'),
  ('Alice', 'level', '3'),
  ('Alice', 'user_title', '★'),
  ('Bob', 'user_name', 'Bob the Builder');

insert into other (name, data) values
  ('language', 'en-US'),
  ('ip_view', 'O');
