// Notes: the tree on the left with a type-ahead filter, the open note read-only on the right.
import './notes.css';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { ErrorBar } from '../../components/ErrorBar';
import { NOTES_ERRORS } from '../../i18n/pageErrors';
import { route, setQuery } from '../../stores/router';
import { noteList, notesLoading, notesError, doc, loadNotes, openNote } from '../../stores/notes';
import { buildTree, type TreeNode } from '../../lib/notes/tree';
import type { Block } from '../../lib/notes/doc';
import { profileKind } from '../../stores/session';
import type { IpcError } from '../../ipc/errors';

// A local profile has no shared workspace: the notes store refuses it, and no retry changes that.
function noSharedWorkspace(error: IpcError): boolean {
  return profileKind() === 'local' && error.raw === 'Forbidden';
}

function Node({ node, open, level }: { node: TreeNode; open: string | undefined; level: number }) {
  const n = node.note;
  const label = `${n.icon ? `${n.icon} ` : ''}${n.title || t('notes.untitled')}`;
  return (
    <li role="treeitem" aria-level={level} aria-selected={open === n.id} aria-expanded={node.children.length ? true : undefined}>
      <a
        href="#"
        class={`note-link${open === n.id ? ' active' : ''}`}
        data-note-id={n.id}
        onClick={(e) => {
          e.preventDefault();
          setQuery({ note: n.id }, false);
        }}
      >
        {label}
        {n.isPinned && <span class="sr-only"> ({t('notes.pinned')})</span>}
        {n.isPinned && <span class="pin" aria-hidden="true">•</span>}
      </a>
      {node.children.length > 0 && (
        <ul role="group">{node.children.map((c) => <Node key={c.note.id} node={c} open={open} level={level + 1} />)}</ul>
      )}
    </li>
  );
}

function BlockView({ b }: { b: Block }) {
  const style = b.depth ? { marginLeft: `${b.depth * 20}px` } : undefined;
  if (b.kind === 'heading') {
    const H = `h${Math.min(6, Math.max(2, (b.level ?? 1) + 1))}` as 'h2';
    return <H style={style}>{b.text}</H>;
  }
  if (b.kind === 'item') return <p class="doc-item" style={style}>• {b.text}</p>;
  if (b.kind === 'code') return <pre style={style}>{b.text}</pre>;
  if (b.kind === 'quote') return <blockquote style={style}>{b.text}</blockquote>;
  return <p style={style}>{b.text}</p>;
}

function Document({ noteId }: { noteId: string }) {
  const d = doc.value;
  const meta = noteList.value.find((n) => n.id === noteId);
  if (!d || d.noteId !== noteId || d.loading) return <div class="doc-skeleton" aria-busy="true" aria-label={t('common.loading')} />;
  return (
    <article class="note-doc" aria-labelledby="note-title">
      <h1 id="note-title">{meta?.title || t('notes.untitled')}</h1>
      <p class="muted small">{t('notes.readOnly')}</p>
      {d.error ? (
        <ErrorBar error={d.error} table={NOTES_ERRORS} onRetry={() => void openNote(noteId)} />
      ) : d.blocks && d.blocks.length ? (
        d.blocks.map((b, i) => <BlockView key={i} b={b} />)
      ) : (
        <p class="empty">{t('notes.docEmpty')}</p>
      )}
    </article>
  );
}

export default function NotesPage() {
  const [filter, setFilter] = useState('');
  const open = route.value.query.note;
  useEffect(() => {
    void loadNotes();
  }, []);
  useEffect(() => {
    if (open) void openNote(open);
  }, [open]);

  const { roots, archive } = buildTree(noteList.value, filter);
  const none = !notesLoading.value && !notesError.value && noteList.value.filter((n) => !n.deletedAt).length === 0;
  return (
    <div class="notes-page">
      <nav class="notes-tree" aria-label={t('notes.title')}>
        <h1 class="page-title">{t('notes.title')}</h1>
        <label class="inline-field"><span class="sr-only">{t('notes.filter')}</span>
          <input type="search" name="noteFilter" placeholder={t('notes.filter')} value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        </label>
        {notesLoading.value ? (
          <div class="skeleton-list" aria-busy="true" aria-label={t('common.loading')}>
            {[0, 1, 2, 3].map((i) => <span key={i} class="sk sk-b" />)}
          </div>
        ) : notesError.value && noSharedWorkspace(notesError.value) ? (
          <div class="empty notes-local" role="status">
            <p>{t('notes.localTitle')}</p>
            <p class="muted">{t('notes.localLead')}</p>
          </div>
        ) : notesError.value ? (
          <ErrorBar error={notesError.value} table={NOTES_ERRORS} onRetry={() => void loadNotes()} />
        ) : none ? (
          <p class="empty">{t('notes.empty')}</p>
        ) : (
          <>
            <ul role="tree" aria-label={t('notes.title')}>{roots.map((n) => <Node key={n.note.id} node={n} open={open} level={1} />)}</ul>
            {filter && roots.length === 0 && archive.length === 0 && <p class="muted">{t('notes.noMatch')}</p>}
            {archive.length > 0 && (
              <details class="notes-archive">
                <summary>{t('notes.archive')}</summary>
                <ul role="tree" aria-label={t('notes.archive')}>{archive.map((n) => <Node key={n.note.id} node={n} open={open} level={1} />)}</ul>
              </details>
            )}
          </>
        )}
      </nav>
      <section class="notes-doc-pane" aria-label={t('notes.title')}>
        {open ? <Document noteId={open} /> : !none && !notesLoading.value && !notesError.value && <p class="empty">{t('notes.pick')}</p>}
      </section>
    </div>
  );
}
